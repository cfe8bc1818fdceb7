// Looking at a connection before serving it: HTTP reads and parses the request head of a fresh
// connection while recording every byte, and the HTTPConn it returns replays those bytes before
// reading on, so the serving code still sees the connection from its first byte. Also the
// decoder of HTTP/1.1 chunked bodies.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/conn.h"
#include "core/error.h"
#include "core/reader.h"

namespace proxy {

namespace asio = boost::asio;

// A parsed HTTP/1.x request head.
struct RequestHead {
  std::string method;
  std::string target;  // the request target as received
  int version = 11;    // 10 for HTTP/1.0, 11 for HTTP/1.1
  std::vector<std::pair<std::string, std::string>> headers;  // in order, names as received
  std::string host;  // host[:port] of an absolute target, else the Host header

  // The first value of a header (name compared without case), or empty text.
  std::string_view Get(std::string_view name) const;
};

// A connection whose first request head has been read. Reads return the recorded bytes first,
// then read from the wrapped connection; writes, Close, addresses and deadlines go straight
// through. Owns the wrapped connection. A read and a write may run concurrently (the replay is
// guarded by a mutex until it is used up); Host, Header and Free belong to the owner alone.
class HTTPConn : public core::Conn {
 public:
  HTTPConn(core::ConnPtr conn, std::string replay, std::unique_ptr<RequestHead> head);

  asio::any_io_executor get_executor() override { return conn_->get_executor(); }
  void AsyncReadSome(asio::mutable_buffer buffer, core::IoHandler handler) override;
  void AsyncWriteSome(asio::const_buffer buffer, core::IoHandler handler) override {
    conn_->AsyncWriteSome(buffer, std::move(handler));
  }
  void Close() override { conn_->Close(); }
  void SetReadDeadline(core::Deadline deadline) override { conn_->SetReadDeadline(deadline); }
  void SetWriteDeadline(core::Deadline deadline) override { conn_->SetWriteDeadline(deadline); }
  std::string LocalAddr() const override { return conn_->LocalAddr(); }
  std::string RemoteAddr() const override { return conn_->RemoteAddr(); }

  // The host the first request is for; empty after Free.
  std::string Host() const { return head_ ? head_->host : std::string(); }
  // The first request's head; nullptr after Free.
  const RequestHead* Header() const { return head_.get(); }
  // Releases the parsed head; the owner calls it when it has finished with the connection.
  void Free() { head_.reset(); }

 private:
  core::ConnPtr conn_;
  std::mutex mu_;
  std::string vhostBuf_;  // guarded by mu_ until replayed_
  std::size_t replayPos_ = 0;
  std::atomic<bool> replayed_ = false;
  std::unique_ptr<RequestHead> head_;
};

// Reads and parses the request head of `conn` (at most 4096 bytes), keeping every byte read for
// replay. Fails with kInvalid for a malformed or oversized head, ErrEOF when the peer sent
// nothing, ErrUnexpectedEOF when it closed inside the head, or the connection's read error; on
// failure the connection is closed and dropped.
asio::awaitable<core::Result<std::unique_ptr<HTTPConn>>> HTTP(core::ConnPtr conn);

// A reader of the body decoded from the chunked transfer coding read from `source`. Ends with
// ErrEOF after the last (zero-size) chunk; trailers are not read. Errors are sticky: kInvalid
// "malformed chunked encoding", "header line too long", "invalid byte in chunk length", "http
// chunk length too large"; ErrUnexpectedEOF when the source ends inside the body; or the
// source's own error. A source that is a core::BufferedReader is read directly, any other
// through a 4096-byte buffer. The first form does not own the source, which must outlive the
// reader.
std::unique_ptr<core::Reader> NewChunkedReader(core::Reader& source);
std::unique_ptr<core::Reader> NewChunkedReader(std::unique_ptr<core::Reader> source);

}  // namespace proxy
