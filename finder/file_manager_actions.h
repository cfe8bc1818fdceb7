// The Linux desktop's counterpart of the Finder menu item: entries in the file managers' context
// menus that run "tarnwell-finder open" on the selection.
//   Nautilus (GNOME Files): a script in <data home>/nautilus/scripts, named after the menu item;
//     Nautilus runs it in the folder shown, with the selected names as arguments.
//   Dolphin (KDE): a service menu <data home>/kio/servicemenus/tarnwell-finder.desktop, which
//     passes the selected paths.
#pragma once

#include <string>
#include <vector>

#include "core/error.h"

namespace finder {

// The user's data home: $XDG_DATA_HOME when it is an absolute path, else $HOME/.local/share.
// Errors: kInvalid when neither is set.
core::Result<std::string> DataHome();

// The Nautilus script that runs the command at exe (absolute) on the selection.
std::string NautilusScript(const std::string& exe);

// The Dolphin service menu that runs the command at exe (absolute) on the selection.
std::string DolphinServiceMenu(const std::string& exe);

// Writes both entries below dataHome (folders made as needed, files mode 0755, replacing older
// ones) and returns their paths. Errors: kInvalid for an exe path holding a line break (no
// entry could name it), or the first write error.
core::Result<std::vector<std::string>> InstallFileManagerActions(const std::string& dataHome,
                                                                 const std::string& exe);

}  // namespace finder
