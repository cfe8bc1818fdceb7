#include <sys/sendfile.h>

#include <boost/asio/error.hpp>

#include <algorithm>
#include <cerrno>

#include "core/sendfile.h"

namespace core {

std::size_t SendFileSome(int socket, int fd, std::uint64_t offset, std::size_t length,
                         boost::system::error_code& ec) {
  ec.clear();
  if (length == 0) return 0;
  // Linux moves at most 0x7ffff000 bytes per call.
  length = std::min<std::size_t>(length, 0x7ffff000);
  for (;;) {
    off_t at = static_cast<off_t>(offset);
    ssize_t n = ::sendfile(socket, fd, &at, length);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      ec = boost::asio::error::would_block;
    } else {
      ec.assign(errno, boost::system::system_category());
    }
    return 0;
  }
}

}  // namespace core
