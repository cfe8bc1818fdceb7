/*
 * Reads a connection until its request head parses, then wraps it so that reading starts again
 * from the first byte. HTTP collects the bytes in one string and moves it, with the parsed head,
 * into an HTTPConn. AsyncReadSome serves that string first and afterwards forwards to the wrapped
 * connection.
 */
#include "proxy/sniff.h"

#include <boost/asio/append.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <cstring>

#include "http_server/request_head.h"

namespace proxy {

namespace {

constexpr std::size_t kHeadLimit = 4096;
// Larger than kHeadLimit, so the resizes in HTTP stay within the reserved memory.
constexpr std::size_t kReplayCapacity = 8192;

}  // namespace

HTTPConn::HTTPConn(core::ConnPtr conn, std::string replay, std::unique_ptr<http_server::Request> head)
    : conn_(std::move(conn)), vhostBuf_(std::move(replay)), head_(std::move(head)) {}

void HTTPConn::AsyncReadSome(asio::mutable_buffer buffer, core::IoHandler handler) {
  // Once the replay is used up, reads skip the mutex; the second check under the lock decides.
  if (!replayed_.load(std::memory_order_acquire)) {
    std::unique_lock lock(mu_);
    if (!replayed_.load(std::memory_order_relaxed)) {
      if (replayPos_ < vhostBuf_.size()) {
        std::size_t n = std::min(buffer.size(), vhostBuf_.size() - replayPos_);
        std::memcpy(buffer.data(), vhostBuf_.data() + replayPos_, n);
        replayPos_ += n;
        lock.unlock();
        // Posted, so the handler does not run inside this call.
        asio::post(conn_->get_executor(),
                   asio::append(std::move(handler), boost::system::error_code(), n));
        return;
      }
      // Swapping releases the memory, which clear() would keep.
      std::string().swap(vhostBuf_);
      replayed_.store(true, std::memory_order_release);
    }
  }
  conn_->AsyncReadSome(buffer, std::move(handler));
}

asio::awaitable<core::Result<std::unique_ptr<HTTPConn>>> HTTP(core::ConnPtr conn) {
  // Bytes are read straight into the replay buffer; the head must fit in its first kHeadLimit.
  std::string replay;
  replay.reserve(kReplayCapacity);
  auto head = std::make_unique<http_server::Request>();
  for (;;) {
    std::size_t used = replay.size();
    // Opens the rest of the limit for reading, then cuts back to what arrived: with 100 bytes
    // used, up to 3996 more fit.
    replay.resize(kHeadLimit);
    auto n = co_await core::ReadSome(*conn, asio::buffer(replay.data() + used, kHeadLimit - used));
    replay.resize(used + (n ? *n : 0));
    if (!n) {
      if (n.error().Is(core::ErrEOF) && used > 0) co_return std::unexpected(core::ErrUnexpectedEOF);
      co_return std::unexpected(n.error());
    }
    // The whole head is parsed again each time more of it arrives; it is at most 4 KiB.
    auto parsed = http_server::ParseRequestHead(replay, *head, kHeadLimit);
    if (!parsed) co_return std::unexpected(parsed.error());
    // Zero means the head is still incomplete.
    if (*parsed > 0) break;
  }
  co_return std::make_unique<HTTPConn>(std::move(conn), std::move(replay), std::move(head));
}

}  // namespace proxy
