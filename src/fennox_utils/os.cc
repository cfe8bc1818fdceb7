/*
 * Reports the OS name and hides files by renaming them with a leading dot.
 */
#include "fennox_utils/os.h"

#include <cstdio>

#include "core/platform.h"

namespace fennox_utils {

std::string GOOS() { return core::GoosName(); }

core::Result<void> HideFile(const std::string& path) {
  std::size_t slash = path.rfind('/');
  std::size_t start = slash == std::string::npos ? 0 : slash + 1;
  if (path.compare(start, 1, ".") == 0) return {};
  // For /a/notes start is 3, giving /a/.notes; for a bare notes it is 0, giving .notes.
  std::string hidden = path.substr(0, start) + "." + path.substr(start);
  if (std::rename(path.c_str(), hidden.c_str()) != 0) {
    return std::unexpected(core::Error::FromErrno(errno, "rename " + path + " " + hidden));
  }
  return {};
}

}  // namespace fennox_utils
