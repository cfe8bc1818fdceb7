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

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/error.h"

namespace core {

namespace asio = boost::asio;
using IoHandler = asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;
using Deadline = std::optional<std::chrono::steady_clock::time_point>;

// A short sequence of buffers handed to a Conn in one write. Held by value, so a Conn can keep it
// for the whole operation whatever the caller's sequence was. Empty buffers are skipped; buffers
// past kMax are left for a later write.
class ConstBuffers {
 public:
  static constexpr std::size_t kMax = 8;

  ConstBuffers() = default;
  explicit ConstBuffers(asio::const_buffer buffer) { Add(buffer); }
  // The first kMax non-empty buffers of an Asio buffer sequence.
  template <typename Sequence>
  static ConstBuffers From(const Sequence& sequence) {
    ConstBuffers out;
    for (auto it = asio::buffer_sequence_begin(sequence);
         it != asio::buffer_sequence_end(sequence) && out.count_ < kMax; ++it) {
      out.Add(asio::const_buffer(*it));
    }
    return out;
  }

  // False when the sequence is full (the buffer was not added).
  bool Add(asio::const_buffer buffer) {
    if (buffer.size() == 0) return true;
    if (count_ == kMax) return false;
    items_[count_++] = buffer;
    return true;
  }

  // Drops the first n bytes (at most Bytes()).
  void Consume(std::size_t n) {
    std::size_t first = 0;
    while (first < count_ && n >= items_[first].size()) n -= items_[first++].size();
    if (first < count_) items_[first] += n;
    std::size_t kept = 0;
    for (std::size_t i = first; i < count_; ++i) items_[kept++] = items_[i];
    count_ = kept;
  }

  const asio::const_buffer* begin() const { return items_.data(); }
  const asio::const_buffer* end() const { return items_.data() + count_; }
  std::size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  std::size_t Bytes() const {
    std::size_t n = 0;
    for (const auto& b : *this) n += b.size();
    return n;
  }

 private:
  std::array<asio::const_buffer, kMax> items_{};
  std::size_t count_ = 0;
};

// A connected byte stream.
//
// At most one read and one write may be outstanding at a time; they may run concurrently with each
// other. Handlers complete through the connection's executor, never inline. End of stream
// completes a read with asio::error::eof. A read or write that is still pending when its deadline
// passes completes with asio::error::timed_out; a deadline applies to operations started after it
// was set, until it is changed (nullopt: none). Close() ends pending operations with
// asio::error::operation_aborted and may be called from any thread, more than once.
//
// Close and data still queued: bytes a completed write reported as written have left the Conn and
// are delivered as the transport delivers them after a close (TCP: the kernel still sends them
// unless the peer resets the connection). A write still pending at Close is aborted; part of it may
// have gone out, and how much is not reported. A writer that needs its data delivered waits for its
// writes to complete before closing.
class Conn {
 public:
  virtual ~Conn() = default;

  virtual asio::any_io_executor get_executor() = 0;
  virtual void AsyncReadSome(asio::mutable_buffer buffer, IoHandler handler) = 0;
  virtual void AsyncWriteSome(asio::const_buffer buffer, IoHandler handler) = 0;
  // Writes some of the bytes of the buffers, in order, as one operation: one writev on TCP, one
  // frame on a multiplexed stream, so a response head and a short body leave together. A Conn
  // that cannot gather keeps this default, which writes from the first buffer only.
  virtual void AsyncWriteSomeGathered(const ConstBuffers& buffers, IoHandler handler) {
    AsyncWriteSome(buffers.empty() ? asio::const_buffer() : *buffers.begin(), std::move(handler));
  }
  virtual void Close() = 0;

  // Whether AsyncSendFile moves file bytes to the connection inside the kernel (sendfile on a
  // plain TCP connection). Callers of other Conns read the file themselves (positioned reads) and
  // write what they read.
  virtual bool SendsFiles() const { return false; }
  // Sends up to `length` bytes of the open file `fd` from `offset`, completing with how many
  // went (zero at the end of the file). A write operation: the one-write rule and the write
  // deadline apply. The default completes with asio::error::operation_not_supported.
  virtual void AsyncSendFile(int fd, std::uint64_t offset, std::size_t length, IoHandler handler);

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
// Writes every byte of the buffers (gathered, as few writes as the Conn allows).
asio::awaitable<Result<void>> WriteAll(Conn& conn, ConstBuffers buffers);
inline asio::awaitable<Result<void>> WriteAll(Conn& conn, asio::const_buffer buffer) {
  return WriteAll(conn, ConstBuffers(buffer));
}

// Sends `length` bytes of the open file `fd` from `offset` with AsyncSendFile (the Conn must
// SendsFiles()). A file that ends inside the range gives ErrUnexpectedEOF.
asio::awaitable<Result<void>> SendFileAll(Conn& conn, int fd, std::uint64_t offset,
                                          std::uint64_t length);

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

  // Up to ConstBuffers::kMax buffers go to the Conn in one gathered write.
  template <typename ConstBufferSequence, typename Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [](IoHandler handler, Conn* conn, const ConstBuffers& gathered) {
          conn->AsyncWriteSomeGathered(gathered, std::move(handler));
        },
        token, conn_, ConstBuffers::From(buffers));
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
