/*
 * Keeps a descriptor with one File at a time, release leaving the old owner empty, and joins path
 * components.
 */
#include "nfs/file_system.h"

#include <unistd.h>

#include <cerrno>

namespace nfs {

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

int File::release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

core::Result<void> File::Close() {
  if (fd_ < 0) return {};
  int rc = ::close(release());
  // Linux has let go of the descriptor even on EINTR; closing again could hit a reused number.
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
