// Command hooks: the commands the settings attach before and after a file operation, run as
// child processes with the file's paths in their environment.
//
// A daemon running as root runs the commands as the served folder's owner, with that user's
// groups (core::CredentialsOfFolderOwner: "nobody" for a folder root owns), never as root: the
// settings that name the commands can be changed by any local user.
//
// A blocking command holds the operation until it ends, at most the runner's command limit
// (kHookTimeLimit by default): a command still running then is ended (SIGTERM, then SIGKILL)
// and the hook fails with kTimeout, so a hanging hook never holds a request forever. A command
// ending in "&" is started and left to run; its exit is reaped in the background.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "filemanager/records.h"

namespace filemanager {

inline constexpr std::chrono::seconds kHookTimeLimit{300};

// Splits a command text the way a POSIX shell splits words: blanks separate, single quotes
// keep everything literally, double quotes keep all but \$ \` \" \\ escapes, a backslash
// outside quotes escapes the next character. Unterminated quotes or a trailing backslash are
// kInvalid. No expansion of any kind happens.
core::Result<std::vector<std::string>> SplitCommandAndArgs(std::string_view command);

// The path of an executable named file: file itself when it holds a "/", else the first match
// in the PATH folders. kNotExist "exec: \"x\": executable file not found in $PATH" when none.
core::Result<std::string> LookPath(std::string_view file);

// The program and arguments of a hook command: the settings' shell list followed by the whole
// text, or, with no shell list, the text split into words with the program found on PATH.
core::Result<std::vector<std::string>> ParseCommand(const Settings& settings,
                                                    std::string_view raw);

// Runs hooks with the settings read for one request.
class Runner {
 public:
  using Action = std::function<boost::asio::awaitable<core::Result<void>>()>;

  // servedFolder: the folder whose owner the commands run as.
  Runner(Settings settings, std::string servedFolder,
         std::chrono::steady_clock::duration commandLimit = kHookTimeLimit)
      : settings_(std::move(settings)),
        servedFolder_(std::move(servedFolder)),
        commandLimit_(commandLimit) {}

  // Runs the "before_" + event commands in order, then action, then the "after_" + event
  // commands. The first failing command's error is returned (also when the served folder's owner
  // cannot be found); a failing before-command keeps action from running. Paths are inside user's view (an empty destination is the home).
  // REQUIRES: user stays alive until the returned awaitable completes.
  boost::asio::awaitable<core::Result<void>> RunHook(Action action, std::string event,
                                                     std::string path, std::string destination,
                                                     const User& user);

 private:
  // Runs the commands listed under trigger, in order, up to the first failure.
  boost::asio::awaitable<core::Result<void>> runAll(std::string trigger, std::string path,
                                                    std::string destination, const User& user);
  boost::asio::awaitable<core::Result<void>> exec(std::string command, std::string trigger,
                                                  std::string path, std::string destination,
                                                  const User& user);

  Settings settings_;
  std::string servedFolder_;
  std::chrono::steady_clock::duration commandLimit_;
};

// The absolute operating-system path of path inside the user's view, as a hook's command is
// given it (never opened by the daemon). The path is cleaned as if rooted at the home ("../x"
// stays inside), and a symbolic link anywhere on the way that leads outside the home is refused
// (kPermission); links that stay inside keep working. The last element need not exist.
// REQUIRES: user.Home set (Clean).
core::Result<std::string> FullPath(const User& user, std::string_view path);

}  // namespace filemanager
