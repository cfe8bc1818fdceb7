/*
 * Passes each call to the macOS extended attribute functions and maps their errno values to the
 * ones callers test for.
 */
#include "webdav/xattr.h"

#include <sys/xattr.h>

#include <cerrno>

namespace webdav {

namespace {

// A template because sizes come back as ssize_t and statuses as int; errno is touched only after a
// failure.
template <typename T>
T checked(T result) {
  if (result < 0 && errno == ENOATTR) errno = ENODATA;
  if (result < 0 && errno == EOPNOTSUPP) errno = ENOTSUP;
  return result;
}

}  // namespace

ssize_t ListXattrs(int fd, char* buf, std::size_t size) { return checked(::flistxattr(fd, buf, size, 0)); }
ssize_t GetXattr(int fd, const char* name, char* buf, std::size_t size) {
  return checked(::fgetxattr(fd, name, buf, size, 0, 0));
}
int SetXattr(int fd, const char* name, const char* value, std::size_t size) {
  // With no options set, the attribute is created or replaced.
  return checked(::fsetxattr(fd, name, value, size, 0, 0));
}
int RemoveXattr(int fd, const char* name) { return checked(::fremovexattr(fd, name, 0)); }

}  // namespace webdav
