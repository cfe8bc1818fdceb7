#include "fs/beneath.h"

#include <fcntl.h>
#include <stdio.h>

#include <cerrno>

namespace fs::platform {

// No openat2 here: fs::Root walks every path one element at a time.

const int kSearchFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

void WalkOnlyForTesting(bool) {}

int OpenBeneath(int, const char*, int, unsigned) {
  errno = ENOSYS;
  return -1;
}

int StatBeneath(int, const char*, struct stat*) {
  errno = ENOSYS;
  return -1;
}

int OpenUnnamed(int, unsigned) {
  errno = EOPNOTSUPP;
  return -1;
}

int LinkUnnamed(int, int, const std::string&) {
  errno = EOPNOTSUPP;
  return -1;
}

int RenameNoReplace(int fromDir, const char* from, int toDir, const char* to) {
  return ::renameatx_np(fromDir, from, toDir, to, RENAME_EXCL);
}

}  // namespace fs::platform
