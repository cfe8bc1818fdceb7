#include "core/conn.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace core {

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

}  // namespace

Error ConnError(const boost::system::error_code& ec) {
  if (ec == asio::error::eof) return ErrEOF;
  if (ec == asio::error::timed_out) return ErrTimeout;
  if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) return ErrClosed;
  return Error::FromCode(ec);
}

asio::awaitable<Result<std::size_t>> ReadSome(Conn& conn, asio::mutable_buffer buffer) {
  if (buffer.size() == 0) co_return 0;
  ConnStream stream(conn);
  auto [ec, n] = co_await stream.async_read_some(buffer, kAwait);
  // Bytes that arrived count even when the operation also reports an error: the error comes
  // back on the next read.
  if (n > 0) co_return n;
  if (ec) co_return std::unexpected(ConnError(ec));
  co_return std::unexpected(ErrEOF);
}

asio::awaitable<Result<void>> ReadFull(Conn& conn, asio::mutable_buffer buffer) {
  ConnStream stream(conn);
  std::size_t done = 0;
  while (done < buffer.size()) {
    auto [ec, n] = co_await stream.async_read_some(buffer + done, kAwait);
    done += n;
    if (done == buffer.size()) break;
    if (ec || n == 0) {
      if (!ec || ec == asio::error::eof) {
        co_return std::unexpected(done == 0 ? ErrEOF : ErrUnexpectedEOF);
      }
      co_return std::unexpected(ConnError(ec));
    }
  }
  co_return Result<void>();
}

asio::awaitable<Result<void>> WriteAll(Conn& conn, asio::const_buffer buffer) {
  ConnStream stream(conn);
  std::size_t done = 0;
  while (done < buffer.size()) {
    auto [ec, n] = co_await stream.async_write_some(buffer + done, kAwait);
    done += n;
    if (done == buffer.size()) break;
    if (ec) co_return std::unexpected(ConnError(ec));
    if (n == 0) co_return Fail(ErrorKind::kClosed, "short write");
  }
  co_return Result<void>();
}

}  // namespace core
