/*
 * Turns one raw receive into the finished-or-wait answer that ReceiveOp::perform passes to the
 * reactor, retrying calls a signal interrupted, and prepares each new Socket for such receives.
 */
#include "core/tcp_socket.h"

#include <boost/asio/error.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>

#include <cerrno>

namespace core::tcp_detail {

bool ReceiveSome(int fd, asio::mutable_buffer buffer, std::size_t& n, error_code& ec,
                 bool& drained) {
  for (;;) {
    long got = ReceiveOnce(fd, buffer, drained);
    if (got > 0) {
      n = static_cast<std::size_t>(got);
      ec.clear();
      return true;
    }
    n = 0;
    // Zero means end of stream only for a non-empty buffer; AsyncReceive completes empty ones
    // itself, so they never reach this test.
    if (got == 0) {
      ec = asio::error::eof;
      return true;
    }
    int err = errno;
    if (err == EINTR) continue;
    if (err == EAGAIN || err == EWOULDBLOCK) return false;
    ec.assign(err, boost::system::system_category());
    return true;
  }
}

Socket::Socket(asio::ip::tcp::socket socket)
    : asio::ip::tcp::socket(std::move(socket)),
      reactor_(&asio::use_service<Reactor>(asio::query(get_executor(), asio::execution::context))) {
  // ReceiveOp never waits in the system call; TcpConn's sendfile and immediate writes neither.
  error_code ignored;
  non_blocking(true, ignored);
  ReportReceiveLeftovers(native_handle());
}

}  // namespace core::tcp_detail
