/*
 * Closes descriptors with the failure reported, and joins path components into one string.
 */
#include "nfs/file_system.h"

#include <unistd.h>

#include <cerrno>

namespace nfs {

core::Result<void> CloseFile(File& file) {
  if (!file) return {};
  // Release first: the object no longer owns the number, so its destructor cannot close it again.
  int rc = ::close(file.Release());
  if (rc != 0 && errno != EINTR) return std::unexpected(core::Error::FromErrno(errno, "close"));
  return {};
}

std::string JoinPath(const Path& path) {
  std::string out;
  for (const auto& c : path) {
    if (!out.empty()) out += '/';
    out += c;
  }
  return out;
}

}  // namespace nfs
