// Reading file data only as far as memory holds it, so that a read can run where it must not
// wait for the disk.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace nfs {

// Reads like pread(2), but only what the page cache holds: where the rest would wait for the
// disk it reads less, or fails with EAGAIN before reading anything. Where the system cannot
// tell (or the file system does not say), it fails without reading.
ssize_t ReadCached(int fd, char* data, std::size_t size, off_t offset);

}  // namespace nfs
