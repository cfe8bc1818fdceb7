#include "webdav/beneath.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace webdav {

namespace {

// Walks rel one element at a time from rootFd with O_NOFOLLOW, so no symbolic link is followed
// at all (a cleaned relative path holds no ".."). Returns the descriptor of the directory
// holding the last element and that element in last ("" for the root itself).
int openParent(int rootFd, const std::string& rel, std::string& last) {
  int dir = ::dup(rootFd);
  if (dir < 0) return -1;
  std::size_t begin = 0;
  for (;;) {
    std::size_t slash = rel.find('/', begin);
    if (slash == std::string::npos) {
      last = rel.substr(begin);
      return dir;
    }
    std::string element = rel.substr(begin, slash - begin);
    int next = ::openat(dir, element.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    int err = errno;
    ::close(dir);
    if (next < 0) {
      errno = err == ELOOP ? EXDEV : err;
      return -1;
    }
    dir = next;
    begin = slash + 1;
  }
}

}  // namespace

int OpenBeneath(int rootFd, const std::string& rel, int flags, unsigned mode) {
  std::string last;
  int dir = openParent(rootFd, rel, last);
  if (dir < 0) return -1;
  int fd = ::openat(dir, last.empty() ? "." : last.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
  int err = errno;
  ::close(dir);
  errno = err == ELOOP ? EXDEV : err;
  return fd;
}

int OpenDirBeneath(int rootFd, const std::string& rel) {
  return OpenBeneath(rootFd, rel, O_RDONLY | O_DIRECTORY, 0);
}

int StatBeneath(int rootFd, const std::string& rel, struct stat* st) {
  std::string last;
  int dir = openParent(rootFd, rel, last);
  if (dir < 0) return -1;
  int rc = ::fstatat(dir, last.empty() ? "." : last.c_str(), st, AT_SYMLINK_NOFOLLOW);
  int err = errno;
  ::close(dir);
  errno = err;
  return rc;
}

}  // namespace webdav
