/*
 * Uses preadv2 with a single buffer because pread takes no flags.
 */
#include "nfs/cached_read.h"

#include <sys/uio.h>

namespace nfs {

ssize_t ReadCached(int fd, char* data, std::size_t size, off_t offset) {
  struct iovec iov {data, size};
  return ::preadv2(fd, &iov, 1, offset, RWF_NOWAIT);
}

}  // namespace nfs
