#include "finder/file_manager_actions.h"

#include <cstdlib>

#include "core/file_util.h"
#include "finder/menu_action.h"

namespace finder {
namespace {

// A word for sh: in single quotes, a quote inside written as '\''.
std::string shellWord(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// An argument of a desktop entry's Exec key: double-quoted with ", `, $ and \ escaped, % doubled
// (field codes), and then written as a string value, where a backslash is doubled again.
std::string execArgument(const std::string& text) {
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  std::string value;
  for (char c : quoted) {
    if (c == '\\') value += '\\';
    value += c;
  }
  return value;
}

}  // namespace

core::Result<std::string> DataHome() {
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && xdg[0] == '/') return xdg;
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
    return core::JoinPath(home, ".local/share");
  }
  return core::Fail(core::ErrorKind::kInvalid, "neither XDG_DATA_HOME nor HOME is set");
}

std::string NautilusScript(const std::string& exe) {
  return "#!/bin/sh\n"
         "# " +
         std::string(kMenuTitle) +
         ": opens the Tarnwell console on the selection.\n"
         "exec " +
         shellWord(exe) + " open --folder \"$PWD\" -- \"$@\"\n";
}

std::string DolphinServiceMenu(const std::string& exe) {
  return "[Desktop Entry]\n"
         "Type=Service\n"
         "MimeType=all/all;\n"
         "Actions=openTarnwellConsole;\n"
         "X-KDE-ServiceTypes=KonqPopupMenu/Plugin\n"
         "X-KDE-Priority=TopLevel\n"
         "\n"
         "[Desktop Action openTarnwellConsole]\n"
         "Name=" +
         std::string(kMenuTitle) +
         "\n"
         "Exec=" +
         execArgument(exe) + " open -- %F\n";
}

core::Result<std::vector<std::string>> InstallFileManagerActions(const std::string& dataHome,
                                                                 const std::string& exe) {
  if (exe.find_first_of("\r\n") != std::string::npos) {
    return core::Fail(core::ErrorKind::kInvalid, "the command's path holds a line break: " + exe);
  }
  struct Entry {
    std::string dir, name, content;
  };
  const Entry entries[] = {
      {core::JoinPath(dataHome, "nautilus/scripts"), kMenuTitle, NautilusScript(exe)},
      {core::JoinPath(dataHome, "kio/servicemenus"), "tarnwell-finder.desktop",
       DolphinServiceMenu(exe)},
  };
  std::vector<std::string> written;
  for (const Entry& entry : entries) {
    if (auto made = core::MkdirAll(entry.dir, 0755); !made) return std::unexpected(made.error());
    std::string path = core::JoinPath(entry.dir, entry.name);
    if (auto done = core::WriteFileAtomic(path, entry.content, 0755); !done) {
      return std::unexpected(done.error());
    }
    written.push_back(std::move(path));
  }
  return written;
}

}  // namespace finder
