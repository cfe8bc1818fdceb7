// Conn: the one byte-stream abstraction. TCP, TLS over TCP, a QUIC stream and a multiplexed
// stream all implement it; ConnStream makes any Conn an Asio async stream, so Beast can serve
// HTTP over it and two Conns can be joined.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "core/error.h"

namespace core {

namespace asio = boost::asio;
using IoHandler = asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;
using Deadline = std::optional<std::chrono::steady_clock::time_point>;

// A connected byte stream.
//
// At most one read and one write may be outstanding at a time; they may run concurrently with each
// other. Handlers complete through the connection's executor, never inline. End of stream
// completes a read with asio::error::eof. A read or write that is still pending when its deadline
// passes completes with asio::error::timed_out; a deadline applies to operations started after it
// was set, until it is changed (nullopt: none). Close() ends pending operations with
// asio::error::operation_aborted and may be called from any thread, more than once.
class Conn {
 public:
  virtual ~Conn() = default;

  virtual asio::any_io_executor get_executor() = 0;
  virtual void AsyncReadSome(asio::mutable_buffer buffer, IoHandler handler) = 0;
  virtual void AsyncWriteSome(asio::const_buffer buffer, IoHandler handler) = 0;
  virtual void Close() = 0;

  virtual void SetReadDeadline(Deadline deadline) = 0;
  virtual void SetWriteDeadline(Deadline deadline) = 0;

  // Addresses as host:port text ("127.0.0.1:8080", "[::1]:8080"); empty when unknown.
  virtual std::string LocalAddr() const = 0;
  virtual std::string RemoteAddr() const = 0;
};

using ConnPtr = std::unique_ptr<Conn>;

// Reads at least one byte. End of stream is ErrEOF; a passed deadline ErrTimeout; Close() ErrClosed.
asio::awaitable<Result<std::size_t>> ReadSome(Conn& conn, asio::mutable_buffer buffer);
// Fills the whole buffer. End of stream before the first byte is ErrEOF, after it ErrUnexpectedEOF.
asio::awaitable<Result<void>> ReadFull(Conn& conn, asio::mutable_buffer buffer);
// Writes every byte of the buffer.
asio::awaitable<Result<void>> WriteAll(Conn& conn, asio::const_buffer buffer);

// The error value of a completed Conn operation (eof, timed_out, operation_aborted mapped to the
// shared values above).
Error ConnError(const boost::system::error_code& ec);

// An Asio AsyncReadStream/AsyncWriteStream over a Conn it does not own.
class ConnStream {
 public:
  using executor_type = asio::any_io_executor;

  explicit ConnStream(Conn& conn) : conn_(&conn) {}

  executor_type get_executor() { return conn_->get_executor(); }
  Conn& conn() { return *conn_; }

  template <typename MutableBufferSequence, typename Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [](IoHandler handler, Conn* conn, asio::mutable_buffer buffer) {
          conn->AsyncReadSome(buffer, std::move(handler));
        },
        token, conn_, FirstNonEmpty<asio::mutable_buffer>(buffers));
  }

  template <typename ConstBufferSequence, typename Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [](IoHandler handler, Conn* conn, asio::const_buffer buffer) {
          conn->AsyncWriteSome(buffer, std::move(handler));
        },
        token, conn_, FirstNonEmpty<asio::const_buffer>(buffers));
  }

 private:
  template <typename Buffer, typename Sequence>
  static Buffer FirstNonEmpty(const Sequence& buffers) {
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers);
         ++it) {
      Buffer b(*it);
      if (b.size() != 0) return b;
    }
    return Buffer();
  }

  Conn* conn_;
};

}  // namespace core
