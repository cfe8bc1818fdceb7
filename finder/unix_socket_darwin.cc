#include <fcntl.h>
#include <sys/socket.h>

#include <cerrno>

#include "finder/unix_socket.h"

namespace finder {

// macOS has no SOCK_NONBLOCK, SOCK_CLOEXEC or MSG_NOSIGNAL: the same by fcntl and SO_NOSIGPIPE.
core::Result<core::UniqueFd> OpenUnixSocket() {
  core::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM, 0));
  if (!fd) return std::unexpected(core::Error::FromErrno(errno, "socket"));
  int on = 1;
  if (::fcntl(fd.Get(), F_SETFD, FD_CLOEXEC) != 0 ||
      ::fcntl(fd.Get(), F_SETFL, ::fcntl(fd.Get(), F_GETFL) | O_NONBLOCK) != 0 ||
      ::setsockopt(fd.Get(), SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on) != 0) {
    return std::unexpected(core::Error::FromErrno(errno, "socket options"));
  }
  return fd;
}

ssize_t SendNoSignal(int fd, const char* data, std::size_t n) { return ::send(fd, data, n, 0); }

}  // namespace finder
