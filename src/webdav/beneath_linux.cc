#include "webdav/beneath.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace webdav {

namespace {

// openat2 with RESOLVE_BENEATH: links are followed, "..", absolute links and magic links that
// would leave rootFd fail with EXDEV. A rename racing the lookup gives EAGAIN: tried again.
int openat2Beneath(int rootFd, const std::string& rel, int flags, unsigned mode) {
  open_how how{};
  how.flags = static_cast<unsigned>(flags | O_CLOEXEC);
  how.mode = (flags & O_CREAT) != 0 ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  const char* path = rel.empty() ? "." : rel.c_str();
  for (int attempt = 0;; ++attempt) {
    long fd = ::syscall(SYS_openat2, rootFd, path, &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    if (errno == EINTR || (errno == EAGAIN && attempt < 16)) continue;
    return -1;
  }
}

}  // namespace

int OpenBeneath(int rootFd, const std::string& rel, int flags, unsigned mode) {
  return openat2Beneath(rootFd, rel, flags, mode);
}

int OpenDirBeneath(int rootFd, const std::string& rel) {
  return openat2Beneath(rootFd, rel, O_PATH | O_DIRECTORY, 0);
}

int StatBeneath(int rootFd, const std::string& rel, struct stat* st) {
  int fd = openat2Beneath(rootFd, rel, O_PATH, 0);
  if (fd < 0) return -1;
  int rc = ::fstat(fd, st);
  int err = errno;
  ::close(fd);
  errno = err;
  return rc;
}

}  // namespace webdav
