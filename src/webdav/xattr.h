// Extended attributes of an open file: thin wrappers of the platform's calls. Each returns what
// the call returns (-1 with errno set on failure); a missing attribute fails with ENODATA and a
// file system without extended attributes with ENOTSUP, on every platform.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace webdav {

// The names, each ended by a NUL byte; with size 0, the room they need.
ssize_t ListXattrs(int fd, char* buf, std::size_t size);
// The value; with size 0, the room it needs.
ssize_t GetXattr(int fd, const char* name, char* buf, std::size_t size);
int SetXattr(int fd, const char* name, const char* value, std::size_t size);
int RemoveXattr(int fd, const char* name);

}  // namespace webdav
