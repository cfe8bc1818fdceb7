// Where the extension's messages go: NSLog in the Finder extension, standard error in the Linux
// command. Each line is complete ("<method> <text>"); the receiver adds nothing but its own
// framing.
#pragma once

#include <functional>
#include <string>

namespace finder {

using LogFn = std::function<void(const std::string& line)>;

// The methods the lines are prefixed with, as the Objective-C runtime names them.
inline constexpr char kGetServicesMethod[] = "+[Utils getServices:error:]";
inline constexpr char kMonitorMethod[] = "-[FinderSync monitor]";
inline constexpr char kMenuClickedMethod[] = "-[FinderSync onMenuClicked:]";

}  // namespace finder
