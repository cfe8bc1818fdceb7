// Looking at a connection before serving it: HTTP reads and parses the request head of a fresh
// connection while recording every byte, and the HTTPConn it returns replays those bytes before
// reading on, so the serving code still sees the connection from its first byte. The head is
// parsed by http_server's parser into its Request, so it reads as the server will read it.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>

#include "core/conn.h"
#include "core/error.h"
#include "http_server/request.h"

namespace proxy {

namespace asio = boost::asio;

// A connection whose first request head has been read. Reads return the recorded bytes first,
// then read from the wrapped connection; writes (gathered writes and file sending included),
// Close, addresses and deadlines go straight through. Owns the wrapped connection. A read and a write may run concurrently (the replay is
// guarded by a mutex until it is used up); Host, Header and Free belong to the owner alone.
class HTTPConn : public core::Conn {
 public:
  HTTPConn(core::ConnPtr conn, std::string replay, std::unique_ptr<http_server::Request> head);

  asio::any_io_executor get_executor() override { return conn_->get_executor(); }
  void AsyncReadSome(asio::mutable_buffer buffer, core::IoHandler handler) override;
  void AsyncWriteSome(asio::const_buffer buffer, core::IoHandler handler) override {
    conn_->AsyncWriteSome(buffer, std::move(handler));
  }
  void AsyncWriteSomeGathered(const core::ConstBuffers& buffers, core::IoHandler handler) override {
    conn_->AsyncWriteSomeGathered(buffers, std::move(handler));
  }
  bool SendsFiles() const override { return conn_->SendsFiles(); }
  void AsyncSendFile(int fd, std::uint64_t offset, std::size_t length,
                     core::IoHandler handler) override {
    conn_->AsyncSendFile(fd, offset, length, std::move(handler));
  }
  void Close() override { conn_->Close(); }
  void SetReadDeadline(core::Deadline deadline) override { conn_->SetReadDeadline(deadline); }
  void SetWriteDeadline(core::Deadline deadline) override { conn_->SetWriteDeadline(deadline); }
  std::string LocalAddr() const override { return conn_->LocalAddr(); }
  std::string RemoteAddr() const override { return conn_->RemoteAddr(); }

  // The host the first request is for; empty after Free.
  std::string Host() const { return head_ ? head_->Host() : std::string(); }
  // The first request's head (method, target, version, header fields, host; no body); nullptr
  // after Free.
  const http_server::Request* Header() const { return head_.get(); }
  // Releases the parsed head; the owner calls it when it has finished with the connection.
  void Free() { head_.reset(); }

 private:
  core::ConnPtr conn_;
  std::mutex mu_;
  std::string vhostBuf_;  // guarded by mu_ until replayed_
  std::size_t replayPos_ = 0;
  std::atomic<bool> replayed_ = false;
  std::unique_ptr<http_server::Request> head_;
};

// Reads and parses the request head of `conn` (at most 4096 bytes), keeping every byte read for
// replay. Only the head is looked at: a body of any length, announced or not, is left to the
// serving code. Fails with kInvalid for a malformed or oversized head (as ParseRequestHead),
// ErrEOF when the peer sent nothing, ErrUnexpectedEOF when it closed inside the head, or the
// connection's read error; on failure the connection is closed and dropped.
asio::awaitable<core::Result<std::unique_ptr<HTTPConn>>> HTTP(core::ConnPtr conn);

}  // namespace proxy
