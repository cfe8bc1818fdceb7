#include "fs/beneath.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace fs::platform {

namespace {

// Whether the kernel lacks openat2 (before Linux 5.6, or refused by a sandbox): learnt once.
std::atomic<bool> noOpenat2{false};

// openat2 with RESOLVE_BENEATH: links are followed, "..", absolute links and magic links that
// would leave rootFd fail with EXDEV. A rename racing the lookup gives EAGAIN: tried again.
int openat2Beneath(int rootFd, const char* rel, int flags, unsigned mode) {
  if (noOpenat2.load(std::memory_order_relaxed)) {
    errno = ENOSYS;
    return -1;
  }
  open_how how{};
  how.flags = static_cast<unsigned>(flags | O_CLOEXEC);
  how.mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  const char* path = *rel != 0 ? rel : ".";
  for (int attempt = 0;; ++attempt) {
    long fd = ::syscall(SYS_openat2, rootFd, path, &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    if (errno == EINTR || (errno == EAGAIN && attempt < 16)) continue;
    if (errno == ENOSYS) noOpenat2.store(true, std::memory_order_relaxed);
    return -1;
  }
}

}  // namespace

const int kSearchFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

void WalkOnlyForTesting(bool on) { noOpenat2.store(on); }

int OpenBeneath(int rootFd, const char* rel, int flags, unsigned mode) {
  return openat2Beneath(rootFd, rel, flags, mode);
}

int StatBeneath(int rootFd, const char* rel, struct stat* st) {
  int fd = openat2Beneath(rootFd, rel, O_PATH, 0);
  if (fd < 0) return -1;
  int rc = ::fstat(fd, st);
  int err = errno;
  ::close(fd);
  errno = err;
  return rc;
}

int OpenUnnamed(int dirFd, unsigned mode) {
  return ::openat(dirFd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, mode);
}

int LinkUnnamed(int fd, int dirFd, const std::string& name) {
  // AT_EMPTY_PATH names the descriptor itself but needs CAP_DAC_READ_SEARCH on older kernels; the
  // descriptor's entry under /proc works without it.
  if (::linkat(fd, "", dirFd, name.c_str(), AT_EMPTY_PATH) == 0) return 0;
  std::string proc = "/proc/self/fd/" + std::to_string(fd);
  return ::linkat(AT_FDCWD, proc.c_str(), dirFd, name.c_str(), AT_SYMLINK_FOLLOW);
}

int RenameNoReplace(int fromDir, const char* from, int toDir, const char* to) {
  return static_cast<int>(::syscall(SYS_renameat2, fromDir, from, toDir, to, RENAME_NOREPLACE));
}

}  // namespace fs::platform
