/*
 * Opens a user's home folder as the root for path lookups and streams a descriptor to a callback
 * in pieces of up to 64 KiB, so memory use does not grow with the file.
 */
#include "filemanager/file_access.h"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace filemanager {

core::Result<fs::Root> OpenView(const User& view) {
  if (view.Home.empty()) return core::Fail(core::ErrorKind::kInvalid, "user has no home folder");
  return fs::Root::Open(view.Home);
}

core::Result<void> ReadAll(int fd, std::string_view what,
                           const std::function<void(std::string_view)>& sink) {
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) return {};
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(core::Error::FromErrno(errno, "read " + std::string(what)));
    }
    // The piece points into buf, which the next read overwrites, so sink must copy what it wants
    // to keep.
    sink(std::string_view(buf, static_cast<std::size_t>(n)));
  }
}

}  // namespace filemanager
