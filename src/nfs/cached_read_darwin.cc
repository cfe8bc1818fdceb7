#include "nfs/cached_read.h"

#include <cerrno>

namespace nfs {

// No way to ask for cached data only: every read is left to the blocking pool.
ssize_t ReadCached(int, char*, std::size_t, off_t) {
  errno = EAGAIN;
  return -1;
}

}  // namespace nfs
