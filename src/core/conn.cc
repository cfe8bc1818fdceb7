/*
 * Builds whole-transfer coroutines on top of a Conn's partial operations. Reads and writes go
 * through a temporary ConnStream and file sends through AsyncSendFile; each loop advances by the
 * count reported until nothing is left. Failures pass through ConnError, so callers can compare
 * them with the shared error values.
 */
#include "core/conn.h"

#include <boost/asio/append.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <limits>

namespace core {

namespace {

// Makes co_await yield the error code and count as values instead of throwing, so a count that
// comes with an error is not lost.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

}  // namespace

void Conn::AsyncSendFile(int, std::uint64_t, std::size_t, IoHandler handler) {
  // Posted, not called directly, to keep the rule that handlers never complete inline.
  asio::post(get_executor(), asio::append(std::move(handler),
                                          boost::system::error_code(asio::error::operation_not_supported),
                                          std::size_t{0}));
}

asio::awaitable<Result<void>> SendFileAll(Conn& conn, int fd, std::uint64_t offset,
                                          std::uint64_t length) {
  while (length > 0) {
    std::size_t want = static_cast<std::size_t>(
        std::min<std::uint64_t>(length, std::numeric_limits<std::size_t>::max()));
    // Turns the handler-based call into an awaitable. The reference captures stay valid because
    // this coroutine's frame lives on while it is suspended.
    auto [ec, n] = co_await asio::async_initiate<decltype(kAwait)&,
                                                 void(boost::system::error_code, std::size_t)>(
        [&](IoHandler handler) { conn.AsyncSendFile(fd, offset, want, std::move(handler)); },
        kAwait);
    if (ec) co_return std::unexpected(ConnError(ec));
    // Zero means the file ended inside the range; without this check the loop would repeat
    // forever.
    if (n == 0) co_return std::unexpected(ErrUnexpectedEOF);
    offset += n;
    length -= n;
  }
  co_return Result<void>();
}

// eof, timed_out and operation_aborted need their own cases: FromCode would give them no shared
// identity, so Is(ErrTimeout), for example, would fail.
Error ConnError(const boost::system::error_code& ec) {
  if (ec == asio::error::eof) return ErrEOF;
  if (ec == asio::error::timed_out) return ErrTimeout;
  if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) return ErrClosed;
  return Error::FromCode(ec);
}

asio::awaitable<Result<std::size_t>> ReadSome(Conn& conn, asio::mutable_buffer buffer) {
  // Returns early since zero bytes from a read is otherwise taken as the end of the stream.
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
    // Checked before the error, so a read that fills the buffer succeeds even if it also reports
    // one. For an 8-byte buffer, an end after 0 bytes is ErrEOF and after 3 bytes
    // ErrUnexpectedEOF.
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

asio::awaitable<Result<void>> WriteAll(Conn& conn, ConstBuffers buffers) {
  ConnStream stream(conn);
  while (!buffers.empty()) {
    auto [ec, n] = co_await stream.async_write_some(buffers, kAwait);
    // With buffers of 10 and 5 bytes, a write of 12 drops the first and leaves the last 3 bytes of
    // the second. The bytes themselves belong to the caller and must outlive the call.
    buffers.Consume(n);
    if (buffers.empty()) break;
    if (ec) co_return std::unexpected(ConnError(ec));
    if (n == 0) co_return Fail(ErrorKind::kClosed, "short write");
  }
  co_return Result<void>();
}

}  // namespace core
