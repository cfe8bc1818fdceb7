#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <boost/asio/error.hpp>

#include <cerrno>

#include "core/sendfile.h"

namespace core {

std::size_t SendFileSome(int socket, int fd, std::uint64_t offset, std::size_t length,
                         boost::system::error_code& ec) {
  ec.clear();
  if (length == 0) return 0;
  // sendfile has no MSG_NOSIGNAL: a peer that has gone must not raise SIGPIPE.
  int one = 1;
  ::setsockopt(socket, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
  for (;;) {
    // On return `sent` holds the bytes that went, also when the call fails with EAGAIN or EINTR
    // after sending some.
    off_t sent = static_cast<off_t>(length);
    int r = ::sendfile(fd, socket, static_cast<off_t>(offset), &sent, nullptr, 0);
    if (r == 0 || sent > 0) return static_cast<std::size_t>(sent);
    if (errno == EINTR) continue;
    if (errno == EAGAIN) {
      ec = boost::asio::error::would_block;
    } else {
      ec.assign(errno, boost::system::system_category());
    }
    return 0;
  }
}

}  // namespace core
