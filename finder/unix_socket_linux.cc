/*
 * Creates the socket with both descriptor flags set atomically by socket() itself, and suppresses
 * SIGPIPE on each send.
 */
#include <sys/socket.h>

#include <cerrno>

#include "finder/unix_socket.h"

namespace finder {

core::Result<core::UniqueFd> OpenUnixSocket() {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(core::Error::FromErrno(errno, "socket"));
  return core::UniqueFd(fd);
}

ssize_t SendNoSignal(int fd, const char* data, std::size_t n) {
  // A vanished peer gives -1 with EPIPE.
  return ::send(fd, data, n, MSG_NOSIGNAL);
}

}  // namespace finder
