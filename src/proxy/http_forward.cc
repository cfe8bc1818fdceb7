// RunHttp: HTTP/1.1 requests of one connection forwarded over the tunnel, one stream to the
// target reused by successive requests while the target keeps it open.
#include <boost/asio/co_spawn.hpp>

#include <charconv>
#include <mutex>

#include "core/file_util.h"
#include "core/pipe.h"
#include "core/task.h"
#include "http_server/headers.h"
#include "http_server/server.h"
#include "proxy/chunked_reader.h"
#include "proxy/client.h"
#include "proxy/tunnel_log.h"

namespace proxy {
namespace {

constexpr std::size_t kBufferSize = 4096;

// One stream to the target: requests are written to it, and a pump copies what it answers into
// a pipe that the responses are read from, so that the end of the stream is seen as soon as the
// target closes it, not at the next request.
struct ForwardStream {
  explicit ForwardStream(StreamPtr s)
      : stream(std::move(s)), pipe(core::NewPipe(kBufferSize)), reader(*pipe.reader, kBufferSize) {}

  std::shared_ptr<Stream> stream;
  core::Pipe pipe;
  core::BufferedReader reader;
  std::atomic<bool> ended{false};
};
using ForwardStreamPtr = std::shared_ptr<ForwardStream>;

// The per-connection state of RunHttp.
class HttpForwarder : public std::enable_shared_from_this<HttpForwarder> {
 public:
  HttpForwarder(Client& client, std::string target, std::string targetAddr, OnRequestCtx filter)
      : client_(client), target_(std::move(target)), targetAddr_(std::move(targetAddr)),
        filter_(std::move(filter)) {}

  asio::awaitable<void> Handle(http_server::Request& req, http_server::Response& res);

  // Closes and forgets the shared stream.
  void End() {
    ForwardStreamPtr s;
    {
      std::lock_guard lock(mu_);
      s = std::move(shared_);
    }
    if (s) s->stream->Close();
  }

 private:
  asio::awaitable<core::Result<ForwardStreamPtr>> open();
  asio::awaitable<core::Result<ForwardStreamPtr>> sharedStream();
  static asio::awaitable<void> pump(ForwardStreamPtr s, std::weak_ptr<HttpForwarder> owner);

  Client& client_;
  const std::string target_, targetAddr_;
  const OnRequestCtx filter_;
  std::mutex mu_;  // guards shared_ (the pump forgets it)
  ForwardStreamPtr shared_;
};

asio::awaitable<core::Result<ForwardStreamPtr>> HttpForwarder::open() {
  auto stream = co_await client_.GetProxyStream(target_, targetAddr_);
  if (!stream) co_return std::unexpected(stream.error());
  auto s = std::make_shared<ForwardStream>(std::move(*stream));
  core::Spawn(s->stream->get_executor(), "http forward pump", pump(s, weak_from_this()));
  co_return s;
}

asio::awaitable<void> HttpForwarder::pump(ForwardStreamPtr s, std::weak_ptr<HttpForwarder> owner) {
  char buf[kBufferSize];
  for (;;) {
    auto n = co_await core::ReadSome(*s->stream, asio::buffer(buf));
    if (!n) break;
    if (auto w = co_await s->pipe.writer->Write(asio::buffer(buf, *n)); !w) break;
  }
  s->ended = true;
  s->pipe.writer->Close();
  s->stream->Close();
  if (auto self = owner.lock()) {
    std::lock_guard lock(self->mu_);
    if (self->shared_ == s) self->shared_.reset();
  }
}

// Requests of one connection come one after the other, so only the pump races with this.
asio::awaitable<core::Result<ForwardStreamPtr>> HttpForwarder::sharedStream() {
  {
    std::lock_guard lock(mu_);
    if (shared_ && !shared_->ended) co_return shared_;
  }
  auto s = co_await open();
  if (!s) {
    tlog().Error("get client " + target_ + " addr " + targetAddr_ + " proxy stream error", {{"error", s.error()}});
    co_return s;
  }
  std::lock_guard lock(mu_);
  shared_ = *s;
  co_return s;
}

// The request as received: request line, header fields, and the body (chunked again when it came
// chunked).
asio::awaitable<core::Result<void>> writeRequest(Stream& stream, http_server::Request& req) {
  std::string head = req.Method() + " " + req.Target() + " HTTP/1.1\r\n";
  for (const auto& [name, value] : req.Header()) head += std::string(name) + ": " + std::string(value) + "\r\n";
  head += "\r\n";
  if (auto w = co_await core::WriteAll(stream, asio::buffer(head)); !w) co_return w;
  const bool chunked = !req.ContentLength().has_value();
  if (req.ContentLength() == 0u) co_return core::Result<void>{};
  char buf[kBufferSize];
  for (;;) {
    auto n = co_await req.Body().Read(asio::buffer(buf));
    if (!n) {
      if (!n.error().Is(core::ErrEOF)) co_return std::unexpected(n.error());
      break;
    }
    core::ConstBuffers out;
    char size[24];
    std::string prefix;
    if (chunked) {
      auto [end, ec] = std::to_chars(size, size + sizeof size, *n, 16);
      prefix.assign(size, end);
      prefix += "\r\n";
      out.Add(asio::buffer(prefix));
    }
    out.Add(asio::buffer(buf, *n));
    if (chunked) out.Add(asio::buffer("\r\n", 2));
    if (auto w = co_await core::WriteAll(stream, out); !w) co_return w;
  }
  if (chunked) co_return co_await core::WriteAll(stream, asio::buffer("0\r\n\r\n", 5));
  co_return core::Result<void>{};
}

// The status line and header fields of one response.
struct ResponseHead {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> fields;
};

asio::awaitable<core::Result<ResponseHead>> readResponseHead(core::BufferedReader& reader) {
  auto trim = [](std::string& s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ' || s.back() == '\t')) s.pop_back();
    std::size_t start = s.find_first_not_of(" \t");
    s.erase(0, start == std::string::npos ? s.size() : start);
  };
  ResponseHead head;
  std::string line;
  if (auto r = co_await reader.ReadLine(line); !r) co_return std::unexpected(r.error());
  trim(line);
  if (!line.starts_with("HTTP/1.") || line.size() < 12 || line[8] != ' ') {
    co_return core::Fail(core::ErrorKind::kInvalid, "malformed HTTP response " + line);
  }
  auto [end, ec] = std::from_chars(line.data() + 9, line.data() + 12, head.status);
  if (ec != std::errc() || end != line.data() + 12) co_return core::Fail(core::ErrorKind::kInvalid, "malformed HTTP status code " + line);
  for (std::size_t fields = 0;; ++fields) {
    if (fields > 256) co_return core::Fail(core::ErrorKind::kInvalid, "too many response header fields");
    line.clear();
    if (auto r = co_await reader.ReadLine(line); !r) co_return std::unexpected(r.error());
    trim(line);
    if (line.empty()) co_return head;
    auto colon = line.find(':');
    if (colon == std::string::npos || colon == 0) co_return core::Fail(core::ErrorKind::kInvalid, "malformed MIME header line: " + line);
    std::string value = line.substr(colon + 1);
    trim(value);
    head.fields.emplace_back(line.substr(0, colon), std::move(value));
  }
}

// A response body read from a forward stream, which it keeps alive: decoded from the chunked
// coding, or exactly `length` bytes.
class ForwardBody : public core::Reader {
 public:
  ForwardBody(ForwardStreamPtr s, std::optional<std::uint64_t> length)
      : s_(std::move(s)), left_(length), chunked_(length ? nullptr : NewChunkedReader(s_->reader)) {}

  asio::awaitable<core::Result<std::size_t>> Read(asio::mutable_buffer buffer) override {
    if (chunked_) {
      auto n = co_await chunked_->Read(buffer);
      if (!n && n.error().Is(core::ErrEOF)) {
        // The decoder stops at the last chunk: the trailer section up to its empty line is read
        // here, so the stream's next response starts clean.
        for (std::string line;; line.clear()) {
          if (auto r = co_await s_->reader.ReadLine(line); !r) co_return std::unexpected(r.error());
          if (line == "\r\n" || line == "\n") break;
        }
      }
      co_return n;
    }
    if (*left_ == 0) co_return std::unexpected(core::ErrEOF);
    if (buffer.size() > *left_) buffer = asio::buffer(buffer.data(), *left_);
    auto n = co_await s_->reader.Read(buffer);
    if (!n) co_return std::unexpected(n.error().Is(core::ErrEOF) ? core::ErrUnexpectedEOF : n.error());
    *left_ -= *n;
    co_return n;
  }

 private:
  ForwardStreamPtr s_;
  std::optional<std::uint64_t> left_;
  std::unique_ptr<core::Reader> chunked_;
};

void badGateway(http_server::Response& res, const core::Error& err) {
  res.Header().Clear();
  res.SetStatus(502);
  res.Header().Set("Connection", "close");
  res.SetBody(err.text());
}

// The next final response head, interim "100 Continue" ones skipped.
asio::awaitable<core::Result<ResponseHead>> readHead(core::BufferedReader& reader) {
  for (bool first = true;; first = false) {
    auto head = co_await readResponseHead(reader);
    if (!head && !first) tlog().Error("continue read response from proxy stream reader error", {{"error", head.error()}});
    if (!head || head->status != 100) co_return head;
  }
}

// The target's answer as the response: its status and fields, and its body read from the stream
// while the response is sent (the server owns the framing of it).
void answer(const http_server::Request& req, http_server::Response& res, const ForwardStreamPtr& stream,
            const ResponseHead& head) {
  res.SetStatus(head.status);
  std::optional<std::uint64_t> length;
  bool chunked = false;
  for (const auto& [name, value] : head.fields) {
    if (core::EqualFold(name, "Transfer-Encoding")) {
      chunked = core::EqualFold(value, "chunked");
    } else if (core::EqualFold(name, "Content-Length")) {
      std::uint64_t n = 0;
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
      if (ec == std::errc() && end == value.data() + value.size()) length = n;
    } else if (!core::EqualFold(name, "Connection")) {
      res.Header().Add(name, value);
    }
  }
  if (chunked) {
    res.SetBodyReader(std::make_unique<ForwardBody>(stream, std::nullopt));
  } else if (length && *length >= 1) {
    if (req.Method() == "HEAD") {
      res.Header().Set("Content-Length", std::to_string(*length));
    } else {
      res.SetBodyReader(std::make_unique<ForwardBody>(stream, *length), *length);
    }
  }
}

asio::awaitable<void> HttpForwarder::Handle(http_server::Request& req, http_server::Response& res) {
  auto& log = tlog();
  if (filter_ && !filter_(req, res)) {
    res.Header().Set("Connection", "close");
    co_return;
  }
  // A shared stream that the target closed just before this request came is found out only when
  // writing to it fails or its answer ends at once: a request without a body is then sent again
  // on a new stream.
  for (int attempt = 0;; ++attempt) {
    bool oneOff = false;
    auto s = co_await sharedStream();
    if (!s) {
      s = co_await open();
      oneOff = true;
      if (!s) {
        log.Error("get proxy stream error", {{"error", s.error()}});
        badGateway(res, s.error());
        co_return;
      }
    }
    ForwardStreamPtr stream = *s;
    const bool sendAgain = !oneOff && attempt == 0 && req.ContentLength() == 0u;
    if (auto w = co_await writeRequest(*stream->stream, req); !w) {
      stream->stream->Close();
      if (sendAgain) {
        End();
        continue;
      }
      log.Error("write request to proxy stream writer error", {{"error", w.error()}});
      badGateway(res, w.error());
      co_return;
    }
    // A one-off stream carries this request alone; its answer is still read to its end.
    if (oneOff) stream->stream->CloseWrite();
    auto head = co_await readHead(stream->reader);
    if (!head) {
      stream->stream->Close();
      if (sendAgain && head.error().Is(core::ErrEOF)) {
        End();
        continue;
      }
      log.Error("read response from proxy stream reader error", {{"error", head.error()}});
      badGateway(res, head.error());
      co_return;
    }
    answer(req, res, stream, *head);
    co_return;
  }
}

}  // namespace

asio::awaitable<core::Result<void>> Client::RunHttp(std::unique_ptr<HTTPConn> conn, std::string target,
                                                    std::string targetAddr, OnRequestCtx filter) {
  if (target == Id()) co_return core::Fail(core::ErrorKind::kInvalid, "try to proxy myself");
  auto forwarder = std::make_shared<HttpForwarder>(*this, std::move(target), std::move(targetAddr), std::move(filter));
  http_server::Server server([forwarder](http_server::Request& req, http_server::Response& res) {
    return forwarder->Handle(req, res);
  });
  auto served = co_await server.ServeConn(std::move(conn));
  forwarder->End();
  co_return served;
}

}  // namespace proxy
