#include "proxy/sniff.h"

#include <boost/asio/append.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

#include <algorithm>
#include <array>
#include <cstring>

namespace proxy {

namespace {

namespace http = boost::beast::http;
using boost::beast::error_code;
using boost::beast::string_view;

constexpr std::size_t kHeadLimit = 4096;
constexpr std::size_t kReplayCapacity = 8192;

bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

// The authority of an absolute-form target ("http://user@host:8080/x" -> "host:8080"), or the
// whole authority-form target of CONNECT; empty for an origin-form target.
std::string targetHost(std::string_view method, std::string_view target) {
  if (method == "CONNECT" && !target.starts_with('/')) return std::string(target);
  auto colon = target.find("://");
  if (colon == std::string_view::npos || colon == 0) return {};
  for (char c : target.substr(0, colon)) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '+' || c == '-' || c == '.';
    if (!ok) return {};
  }
  std::string_view rest = target.substr(colon + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  return std::string(rest);
}

// Collects the request line and header fields into a RequestHead; stops at the end of the head.
class HeadParser : public http::basic_parser<true> {
 public:
  HeadParser() : head_(std::make_unique<RequestHead>()) {}
  std::unique_ptr<RequestHead> Take() { return std::move(head_); }

 private:
  void on_request_impl(http::verb, string_view method, string_view target, int version,
                       error_code&) override {
    head_->method.assign(method.data(), method.size());
    head_->target.assign(target.data(), target.size());
    head_->version = version;
  }
  void on_response_impl(int, string_view, int, error_code&) override {}
  void on_field_impl(http::field, string_view name, string_view value, error_code&) override {
    head_->headers.emplace_back(std::string(name.data(), name.size()),
                                std::string(value.data(), value.size()));
  }
  void on_header_impl(error_code&) override {
    head_->host = targetHost(head_->method, head_->target);
    if (head_->host.empty()) head_->host = std::string(head_->Get("Host"));
  }
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(string_view, error_code&) override { return 0; }
  void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, string_view, error_code&) override { return 0; }
  void on_finish_impl(error_code&) override {}

  std::unique_ptr<RequestHead> head_;
};

}  // namespace

std::string_view RequestHead::Get(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (equalFold(key, name)) return value;
  }
  return {};
}

HTTPConn::HTTPConn(core::ConnPtr conn, std::string replay, std::unique_ptr<RequestHead> head)
    : conn_(std::move(conn)), vhostBuf_(std::move(replay)), head_(std::move(head)) {}

void HTTPConn::AsyncReadSome(asio::mutable_buffer buffer, core::IoHandler handler) {
  if (!replayed_.load(std::memory_order_acquire)) {
    std::unique_lock lock(mu_);
    if (!replayed_.load(std::memory_order_relaxed)) {
      if (replayPos_ < vhostBuf_.size()) {
        std::size_t n = std::min(buffer.size(), vhostBuf_.size() - replayPos_);
        std::memcpy(buffer.data(), vhostBuf_.data() + replayPos_, n);
        replayPos_ += n;
        lock.unlock();
        asio::post(conn_->get_executor(),
                   asio::append(std::move(handler), boost::system::error_code(), n));
        return;
      }
      std::string().swap(vhostBuf_);
      replayed_.store(true, std::memory_order_release);
    }
  }
  conn_->AsyncReadSome(buffer, std::move(handler));
}

asio::awaitable<core::Result<std::unique_ptr<HTTPConn>>> HTTP(core::ConnPtr conn) {
  std::string replay;
  replay.reserve(kReplayCapacity);
  std::array<char, kHeadLimit> buf;
  std::size_t used = 0;
  HeadParser parser;
  parser.header_limit(kHeadLimit);

  for (;;) {
    if (used == buf.size()) {
      co_return core::Fail(core::ErrorKind::kInvalid,
                           http::make_error_code(http::error::header_limit).message());
    }
    auto n = co_await core::ReadSome(*conn, asio::buffer(buf.data() + used, buf.size() - used));
    if (!n) {
      if (n.error().Is(core::ErrEOF) && used > 0) co_return std::unexpected(core::ErrUnexpectedEOF);
      co_return std::unexpected(n.error());
    }
    replay.append(buf.data() + used, *n);
    used += *n;

    // The parser takes nothing until the whole head is there; it is handed all of it each time.
    error_code ec;
    parser.put(asio::buffer(buf.data(), used), ec);
    if (ec == http::error::need_more) continue;
    if (ec) co_return core::Fail(core::ErrorKind::kInvalid, ec.message());
    if (parser.is_header_done()) break;
  }
  co_return std::make_unique<HTTPConn>(std::move(conn), std::move(replay), parser.Take());
}

}  // namespace proxy
