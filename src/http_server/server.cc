#include "http_server/server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/error.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <tuple>
#include <vector>

#include "core/accept_loop.h"
#include "core/file_range_reader.h"
#include "core/file_util.h"
#include "core/log.h"
#include "core/pipe.h"
#include "core/task.h"
#include "core/tcp_conn.h"
#include "http_server/request_parser.h"

namespace http_server {

namespace beast = boost::beast;
namespace http = boost::beast::http;
using boost::system::error_code;
using tcp = asio::ip::tcp;
using namespace std::string_view_literals;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// Unread request bodies up to this size are read and dropped so the connection can carry the
// next request; larger ones close it.
constexpr std::uint64_t kMaxDrain = 256 * 1024;
constexpr std::size_t kChunkSize = 32 * 1024;
// The most a read of request bytes asks for.
constexpr std::size_t kReadSize = 64 * 1024;
// File bodies up to this size are read into the piece buffer and leave in one write with the
// head; larger ones go with sendfile where the connection allows it.
constexpr std::size_t kSmallFile = kChunkSize;
// Bytes sent with sendfile between two settings of the write deadline.
constexpr std::uint64_t kFileStep = 1 << 20;
// What a producer may write ahead of the connection.
constexpr std::size_t kPipeCapacity = 64 * 1024;

using DoneChannel = asio::experimental::concurrent_channel<void(error_code)>;

}  // namespace

// One connection or accept loop, as Shutdown sees it. The fields other than executor belong to
// the strand executor names.
struct ServerEntry {
  explicit ServerEntry(asio::any_io_executor ex) : executor(std::move(ex)) {}
  asio::any_io_executor executor;
  bool idle = false;   // waiting for a request (or a connection) that may be abandoned
  bool ended = false;  // close must not be called any more
  std::function<void()> close;
  std::list<std::shared_ptr<ServerEntry>>::iterator position;
};

struct Server::Impl {
  Impl(Handler h, ServerOptions o) : handler(std::move(h)), options(o) {}

  bool Stopping() const { return stopping.load(std::memory_order_acquire); }

  // Null once shutting down.
  std::shared_ptr<ServerEntry> Register(asio::any_io_executor executor) {
    auto entry = std::make_shared<ServerEntry>(std::move(executor));
    std::lock_guard lock(mu);
    if (stopping.load()) return nullptr;
    entries.push_front(entry);
    entry->position = entries.begin();
    return entry;
  }

  void Unregister(const std::shared_ptr<ServerEntry>& entry) {
    std::lock_guard lock(mu);
    entries.erase(entry->position);
    if (entries.empty()) {
      for (auto& waiter : waiters) waiter->try_send(error_code{});
      waiters.clear();
    }
  }

  const Handler handler;
  const ServerOptions options;
  std::atomic<bool> stopping{false};
  std::mutex mu;
  std::list<std::shared_ptr<ServerEntry>> entries;  // guarded by mu
  std::vector<std::shared_ptr<DoneChannel>> waiters;  // guarded by mu; Shutdown calls waiting
};

namespace {

core::Error ioError(const error_code& ec) {
  if (ec == beast::error::timeout || ec == asio::error::timed_out) return core::ErrTimeout;
  if (ec == asio::error::eof || ec == http::error::end_of_stream ||
      ec == http::error::partial_message) {
    return core::ErrUnexpectedEOF;
  }
  if (ec == asio::error::operation_aborted) return core::ErrClosed;
  return core::Error::FromCode(ec);
}

// Ends of a connection between requests that are no failure of it.
bool quietEnd(const error_code& ec) {
  return ec == asio::error::eof || ec == asio::error::connection_reset ||
         ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor ||
         ec == beast::error::timeout || ec == asio::error::timed_out;
}

std::string_view httpDate() {
  thread_local std::time_t cached = -1;
  thread_local char text[64];
  thread_local std::size_t length = 0;
  std::time_t now = std::time(nullptr);
  if (now != cached) {
    std::tm t{};
    gmtime_r(&now, &t);
    length = std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &t);
    cached = now;
  }
  return {text, length};
}

// Appends "name: value" and CRLF. A CR or LF inside the name or value would start a new header
// line: it becomes a space.
void appendField(std::string& out, std::string_view name, std::string_view value) {
  std::size_t start = out.size();
  out.append(name).append(": "sv).append(value);
  char* field = out.data() + start;
  std::size_t size = out.size() - start;
  for (char lineEnd : {'\r', '\n'}) {
    while (void* at = std::memchr(field, lineEnd, size)) *static_cast<char*>(at) = ' ';
  }
  out.append("\r\n"sv);
}

void appendNumber(std::string& out, std::uint64_t value) {
  char text[20];
  auto end = std::to_chars(text, text + sizeof text, value).ptr;
  out.append(text, static_cast<std::size_t>(end - text));
}

std::optional<std::uint64_t> parseLength(std::string_view text) {
  if (text.empty() || text.size() > 19) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

core::Deadline deadlineAfter(std::chrono::milliseconds d) {
  if (d.count() <= 0) return std::nullopt;
  return std::chrono::steady_clock::now() + d;
}

// Runs a response body's producer and ends the pipe with its outcome. An escaping exception
// drops the writer unclosed, which cuts the body short; Spawn logs it.
asio::awaitable<void> runProducer(BodyProducer produce, std::unique_ptr<core::PipeWriter> writer) {
  auto result = co_await produce(*writer);
  writer->Close(result ? std::nullopt : std::optional<core::Error>(result.error()));
}

// Serves the requests of one connection, in order. Every connection, accepted over TCP or given to
// ServeConn, goes through the same Conn and the same code; only the two I/O primitives (readSome,
// writeSome) drive a TcpConn through its typed operations (see server.h).
class Session {
 public:
  Session(Server::Impl& server, core::Conn& conn, ServerEntry& entry)
      : server_(server),
        options_(server.options),
        conn_(conn),
        tcp_(dynamic_cast<core::TcpConn*>(&conn)),
        stream_(conn),
        entry_(entry),
        remote_(conn.RemoteAddr()),
        body_(*this) {
    buffer_.reserve(8192);
    head_.reserve(1024);
    req_.SetLocalAddr(conn.LocalAddr());
    req_.SetRemoteAddr(remote_);
  }

  asio::awaitable<core::Result<void>> Run() {
    executor_ = co_await asio::this_coro::executor;
    bool first = true;
    for (;;) {
      if (buffer_.size() == 0) {
        entry_.idle = true;
        if (server_.Stopping()) co_return finish({});
        setReadTimeout(first ? options_.headerReadTimeout : options_.idleTimeout);
        auto [ec, n] = co_await readSome(buffer_.prepare(beast::read_size(buffer_, kReadSize)));
        entry_.idle = false;
        buffer_.commit(n);
        if (ec && quietEnd(ec)) co_return finish({});
        if (ec) co_return finish(std::unexpected(ioError(ec)));
      }
      first = false;
      auto served = co_await serveOne();
      if (!served) co_return finish(std::unexpected(served.error()));
      if (!*served) co_return finish({});
    }
  }

 private:
  enum class BodyMode { kNone, kLength, kChunked };

  class BodyReader : public core::Reader {
   public:
    explicit BodyReader(Session& s) : s_(s) {}
    asio::awaitable<core::Result<std::size_t>> Read(asio::mutable_buffer buffer) override {
      return s_.readBody(buffer);
    }

   private:
    Session& s_;
  };

  core::Result<void> finish(core::Result<void> result) {
    conn_.Close();
    return result;
  }

  void setReadTimeout(std::chrono::milliseconds d) { conn_.SetReadDeadline(deadlineAfter(d)); }
  void setWriteTimeout(std::chrono::milliseconds d) { conn_.SetWriteDeadline(deadlineAfter(d)); }

  // Reads, handles and answers one request. True when the connection carries on.
  asio::awaitable<core::Result<bool>> serveOne() {
    req_.Reset();
    resp_.Reset();
    parser_.emplace(req_);
    parser_->header_limit(static_cast<std::uint32_t>(options_.maxHeaderSize));
    parser_->body_limit(boost::none);
    // Most heads come whole with the read that woke the connection; only one still incomplete
    // gets the head's own deadline, for the reads it waits for.
    error_code ec = parseBuffered();
    if (ec == http::error::need_more) {
      setReadTimeout(options_.headerReadTimeout);
      ec = {};
    }
    while (!ec && !parser_->is_header_done()) ec = co_await parseSome();
    if (ec) {
      if (ec == http::error::header_limit) {
        co_await writeError(431);
        co_return std::unexpected(core::Error(core::ErrorKind::kInvalid, "http: request head too large"));
      }
      if (ec.category() == http::make_error_code(http::error::bad_method).category() &&
          ec != http::error::end_of_stream && ec != http::error::partial_message) {
        co_await writeError(400);
        co_return std::unexpected(core::Error(core::ErrorKind::kInvalid, "http: malformed request: " + ec.message()));
      }
      co_return std::unexpected(ioError(ec));
    }

    if (req_.Host().empty() && req_.Version() >= 11 && !req_.Header().Has("Host")) {
      co_await writeError(400, "400 Bad Request: missing required Host header");
      co_return std::unexpected(core::Error(core::ErrorKind::kInvalid, "http: missing required Host header"));
    }
    bodyDone_ = false;
    bodyError_.reset();
    continueSent_ = false;
    if (parser_->chunked()) {
      bodyMode_ = BodyMode::kChunked;
      req_.SetContentLength(std::nullopt);
    } else if (auto length = parser_->content_length(); length && *length > 0) {
      bodyMode_ = BodyMode::kLength;
      remaining_ = *length;
      req_.SetContentLength(*length);
    } else {
      bodyMode_ = BodyMode::kNone;
      req_.SetContentLength(0);
    }
    expectContinue_ = false;
    if (std::string_view expect = req_.Header().Get("Expect"); !expect.empty()) {
      if (!core::EqualFold(expect, "100-continue")) {
        co_await writeError(417);
        co_return false;
      }
      expectContinue_ = req_.Version() >= 11 && bodyMode_ != BodyMode::kNone;
    }
    req_.SetBody(body_);
    bodyTimeout_ = options_.bodyReadTimeout;
    bool keepAlive = parser_->keep_alive();

    std::exception_ptr failure;
    try {
      co_await server_.handler(req_, resp_);
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      logFailure("http: panic serving " + remote_, failure);
      resp_.Reset();
      resp_.SetStatus(500);
      resp_.Header().Set("Content-Type", "text/plain; charset=utf-8");
      resp_.SetBody(std::string(StatusText(500)));
      keepAlive = false;
    }
    co_return co_await writeResponse(keepAlive);
  }

  void logFailure(const std::string& msg, std::exception_ptr failure) {
    std::string what = "unknown exception";
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    core::Log().Error(msg, {{"error", what}, {"method", req_.Method()}, {"path", req_.Path()}});
  }

  // The request body, straight from the connection.
  asio::awaitable<core::Result<std::size_t>> readBody(asio::mutable_buffer out) {
    if (bodyError_) co_return std::unexpected(*bodyError_);
    if (bodyMode_ == BodyMode::kNone || bodyDone_) co_return std::unexpected(core::ErrEOF);
    if (out.size() == 0) co_return std::size_t{0};
    if (expectContinue_ && !continueSent_) {
      continueSent_ = true;
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      if (error_code ec = co_await write(asio::buffer(kContinue)); ec) {
        co_return std::unexpected(bodyFailed(ec));
      }
    }
    setReadTimeout(bodyTimeout_);
    if (bodyMode_ == BodyMode::kLength) {
      std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), remaining_));
      std::size_t got = 0;
      if (buffer_.size() > 0) {
        got = std::min(want, buffer_.size());
        std::memcpy(out.data(), buffer_.data().data(), got);
        buffer_.consume(got);
      } else {
        // Past what came with the head, the body goes straight into the caller's buffer.
        auto [ec, n] = co_await readSome(asio::buffer(out.data(), want));
        if (ec) co_return std::unexpected(bodyFailed(ec));
        got = n;
      }
      remaining_ -= got;
      if (remaining_ == 0) bodyDone_ = true;
      co_return got;
    }
    for (;;) {
      if (parser_->is_done()) {
        bodyDone_ = true;
        co_return std::unexpected(core::ErrEOF);
      }
      parser_->SetOutput(out);
      error_code ec = co_await parseSome();
      if (ec == http::error::need_buffer) ec = {};
      std::size_t produced = parser_->Produced();
      parser_->SetOutput(asio::mutable_buffer());
      if (ec) co_return std::unexpected(bodyFailed(ec));
      if (produced > 0) {
        if (parser_->is_done()) bodyDone_ = true;
        co_return produced;
      }
    }
  }

  core::Error bodyFailed(const error_code& ec) {
    bodyError_ = ioError(ec);
    return *bodyError_;
  }

  // Writes resp_, then drops what is left of the request body. True when the connection
  // carries on.
  asio::awaitable<core::Result<bool>> writeResponse(bool keepAlive) {
    std::unique_ptr<core::Reader> reader = resp_.TakeBodyReader();
    std::optional<std::uint64_t> announced = resp_.BodyLength();
    // Owns the file's descriptor until the response is written or abandoned.
    std::optional<FileBody> file = resp_.TakeBodyFile();
    BodyProducer producer = resp_.TakeBodyProducer();
    bool head = req_.Method() == "HEAD";
    int status = resp_.Status();
    if (status < 100 || status > 999) status = 500;
    bool bodyAllowed = status >= 200 && status != 204 && status != 304;

    bool sendFile = false;  // the file goes with sendfile after the head
    if (file && bodyAllowed) {
      announced = file->length;
      if (!head && conn_.SendsFiles() && file->length > kSmallFile) {
        sendFile = true;
      } else {
        // Small files, and every file on a Conn without sendfile: positioned reads through the
        // reader path (HEAD reads nothing).
        reader = std::make_unique<core::FileRangeReader>(file->fd.Get(), file->offset, file->length);
      }
    }
    bool streamed = reader || producer;  // HEAD drops the source below but keeps its length
    if (producer && bodyAllowed && !head) reader = startProducer(std::move(producer));

    bool close = !keepAlive || server_.Stopping() || bodyError_.has_value() ||
                 HasToken(resp_.Header().Get("Connection"), "close");
    bool drain = false;
    if (bodyMode_ != BodyMode::kNone && !bodyDone_ && !bodyError_) {
      if (expectContinue_ && !continueSent_) {
        close = true;  // the client holds the body back until told to send it
      } else if (bodyMode_ == BodyMode::kLength && remaining_ > kMaxDrain) {
        close = true;
      } else {
        drain = true;
      }
    }

    // What follows the head: nothing, the in-memory body, or pieces of the reader.
    enum class Plan { kNone, kMemory, kFile, kLength, kChunked, kUntilClose } plan = Plan::kNone;
    std::optional<std::uint64_t> length;  // the Content-Length to announce
    bool keepHandlerLength = false;
    std::size_t firstPiece = 0;
    if (!bodyAllowed) {
      reader.reset();
      keepHandlerLength = status == 304;
    } else if (sendFile) {
      plan = Plan::kFile;
      length = announced;
    } else if (streamed) {
      length = announced;
      if (!length) length = parseLength(resp_.Header().Get("Content-Length"));
      if (head) {
        reader.reset();
      } else {
        // The first piece is read before the head goes out, so that a failing source can still
        // be answered with 500 and a short answer can go in one write.
        auto piece = co_await readPiece(*reader, length ? std::min<std::uint64_t>(*length, kChunkSize) : kChunkSize);
        if (!piece && piece.error().Is(core::ErrEOF) && !length) {
          plan = Plan::kMemory;  // empty
          length = 0;
          reader.reset();
        } else if (!piece || (length && *length > 0 && *piece == 0)) {
          answerBodyFailure(piece ? core::ErrUnexpectedEOF : piece.error());
          status = 500;
          length = resp_.Body().size();
          plan = Plan::kMemory;
          close = true;
          reader.reset();
        } else {
          firstPiece = *piece;
          if (length) {
            plan = Plan::kLength;
          } else if (req_.Version() >= 11) {
            plan = Plan::kChunked;
          } else {
            plan = Plan::kUntilClose;
            close = true;
          }
        }
      }
    } else {
      plan = head ? Plan::kNone : Plan::kMemory;
      if (head && resp_.Body().empty() && resp_.Header().Has("Content-Length")) {
        keepHandlerLength = true;
      } else {
        length = resp_.Body().size();
      }
    }

    buildHead(status, bodyAllowed ? length : std::nullopt, keepHandlerLength,
              plan == Plan::kChunked, close);

    error_code ec;
    switch (plan) {
      case Plan::kNone:
        ec = co_await write(asio::buffer(head_));
        break;
      case Plan::kMemory:
        ec = co_await write(core::ConstBuffers::From(
            std::array<asio::const_buffer, 2>{asio::buffer(head_), asio::buffer(resp_.Body())}));
        break;
      case Plan::kFile:
        ec = co_await write(core::ConstBuffers(asio::buffer(head_)), true);
        if (!ec) {
          if (auto sent = co_await sendFileBody(*file); !sent) co_return std::unexpected(sent.error());
        }
        break;
      case Plan::kLength:
      case Plan::kUntilClose:
      case Plan::kChunked: {
        auto streamed = co_await writeFromReader(*reader, plan == Plan::kChunked, length, firstPiece);
        if (!streamed) co_return std::unexpected(streamed.error());
        break;
      }
    }
    reader.reset();
    if (ec) co_return std::unexpected(ioError(ec));
    if (close) co_return false;
    if (drain && !co_await drainBody()) co_return false;
    co_return !server_.Stopping();
  }

  // Starts the producer of a response body on the connection's executor; its bytes come out of
  // the reader returned.
  std::unique_ptr<core::Reader> startProducer(BodyProducer producer) {
    core::Pipe pipe = core::NewPipe(kPipeCapacity);
    core::Spawn(executor_, "http response body producer",
                runProducer(std::move(producer), std::move(pipe.writer)));
    return std::move(pipe.reader);
  }

  // Logs a response body source that failed before anything was sent, and answers 500 instead.
  void answerBodyFailure(const core::Error& error) {
    core::Log().Error("http: response body read error", {{"error", error}, {"path", req_.Path()}});
    resp_.Reset();
    resp_.SetStatus(500);
    resp_.Header().Set("Content-Type", "text/plain; charset=utf-8");
    resp_.SetBody(std::string(StatusText(500)));
  }

  // Reads and drops what is left of a request body the handler did not read. True when the
  // connection can carry the next request.
  asio::awaitable<bool> drainBody() {
    bodyTimeout_ = options_.headerReadTimeout;
    std::uint64_t dropped = 0;
    for (;;) {
      auto n = co_await readBody(asio::buffer(chunk(), kChunkSize));
      if (!n) co_return n.error().Is(core::ErrEOF);
      dropped += *n;
      if (dropped > kMaxDrain) co_return false;
    }
  }

  // Writes the head of resp_ into head_: the status line, the handler's fields (less those the
  // server owns), Date unless set, and the framing: Content-Length when length is given,
  // chunked, Connection.
  void buildHead(int status, std::optional<std::uint64_t> length, bool keepHandlerLength,
                 bool chunked, bool close) {
    head_.clear();
    head_.append("HTTP/1.1 "sv);
    appendNumber(head_, static_cast<std::uint64_t>(status));
    head_.append(" "sv).append(StatusText(status)).append("\r\n"sv);
    bool hasDate = false;
    for (const auto& field : resp_.Header()) {
      if (core::EqualFold(field.name, "Content-Length")) {
        if (!keepHandlerLength) continue;
      } else if (core::EqualFold(field.name, "Transfer-Encoding") || core::EqualFold(field.name, "Connection")) {
        continue;
      } else if (core::EqualFold(field.name, "Date")) {
        hasDate = true;
      }
      appendField(head_, field.name, field.value);
    }
    if (!hasDate) head_.append("Date: "sv).append(httpDate()).append("\r\n"sv);
    if (length && !keepHandlerLength) {
      head_.append("Content-Length: "sv);
      appendNumber(head_, *length);
      head_.append("\r\n"sv);
    }
    if (chunked) head_.append("Transfer-Encoding: chunked\r\n"sv);
    if (close) {
      head_.append("Connection: close\r\n"sv);
    } else if (req_.Version() < 11) {
      head_.append("Connection: keep-alive\r\n"sv);
    }
    head_.append("\r\n"sv);
  }

  // Reads up to max bytes of a response body into chunk(); exceptions become errors.
  asio::awaitable<core::Result<std::size_t>> readPiece(core::Reader& reader, std::uint64_t max) {
    if (max == 0) co_return std::size_t{0};
    std::exception_ptr failure;
    try {
      co_return co_await reader.Read(asio::buffer(chunk(), static_cast<std::size_t>(max)));
    } catch (...) {
      failure = std::current_exception();
    }
    logFailure("http: panic serving " + remote_, failure);
    co_return std::unexpected(core::Error(core::ErrorKind::kInternal, "response body reader failed"));
  }

  // Sends the head (in head_) with the first piece (already in chunk()), then the rest of the
  // reader. A reader that fails or ends early after the head went out leaves the response cut
  // short: the connection is then closed.
  asio::awaitable<core::Result<void>> writeFromReader(core::Reader& reader, bool chunked,
                                                       std::optional<std::uint64_t> length,
                                                       std::size_t piece) {
    std::uint64_t left = length.value_or(0);
    bool firstWrite = true;
    for (;;) {
      char sizeLine[32];
      std::size_t sizeLen = 0;
      if (chunked) {
        sizeLen = static_cast<std::size_t>(std::snprintf(sizeLine, sizeof sizeLine, "%zx\r\n", piece));
      }
      std::array<asio::const_buffer, 4> buffers{
          firstWrite ? asio::buffer(head_) : asio::const_buffer(),
          asio::buffer(sizeLine, sizeLen), asio::buffer(chunk(), piece),
          chunked ? asio::buffer("\r\n", 2) : asio::const_buffer()};
      if (piece == 0 && chunked) buffers[1] = buffers[3] = asio::const_buffer();
      firstWrite = false;
      if (error_code ec = co_await write(core::ConstBuffers::From(buffers)); ec) {
        co_return std::unexpected(ioError(ec));
      }
      if (length) {
        left -= piece;
        if (left == 0) co_return core::Result<void>();
      }
      auto next = co_await readPiece(reader, length ? std::min<std::uint64_t>(left, kChunkSize) : kChunkSize);
      if (!next) {
        if (next.error().Is(core::ErrEOF) && !length) {
          if (chunked) {
            if (error_code ec = co_await write(asio::buffer("0\r\n\r\n", 5)); ec) {
              co_return std::unexpected(ioError(ec));
            }
          }
          co_return core::Result<void>();
        }
        core::Error err = next.error().Is(core::ErrEOF) ? core::ErrUnexpectedEOF : next.error();
        core::Log().Error("http: response body read error", {{"error", err}, {"path", req_.Path()}});
        co_return std::unexpected(err);
      }
      if (*next == 0) {
        core::Log().Error("http: response body read error",
                          {{"error", "reader returned no data"}, {"path", req_.Path()}});
        co_return std::unexpected(core::ErrUnexpectedEOF);
      }
      piece = *next;
    }
  }

  // Sends a file body with sendfile, setting the write deadline for each step.
  asio::awaitable<core::Result<void>> sendFileBody(const FileBody& file) {
    for (std::uint64_t done = 0; done < file.length;) {
      std::uint64_t step = std::min(file.length - done, kFileStep);
      setWriteTimeout(options_.writeTimeout);
      auto sent = co_await core::SendFileAll(conn_, file.fd.Get(), file.offset + done, step);
      if (!sent) {
        if (sent.error().Is(core::ErrUnexpectedEOF)) {
          core::Log().Error("http: response body read error",
                            {{"error", "file shorter than its announced length"}, {"path", req_.Path()}});
        }
        co_return sent;
      }
      done += step;
    }
    co_return core::Result<void>();
  }

  // One read, or one gathered write, on the connection. A TcpConn is driven through its typed
  // operations, which keep the awaiting coroutine's handler and executor as they are; any other
  // Conn through its virtual ones. Both give the same awaitable.
  asio::awaitable<std::tuple<error_code, std::size_t>> readSome(asio::mutable_buffer buffer) {
    return tcp_ ? tcp_->async_read_some(buffer, kTuple) : stream_.async_read_some(buffer, kTuple);
  }
  asio::awaitable<std::tuple<error_code, std::size_t>> writeSome(const core::ConstBuffers& buffers) {
    return tcp_ ? tcp_->async_write_some(buffers, kTuple) : stream_.async_write_some(buffers, kTuple);
  }

  // Parses what buffer_ holds with parser_, without reading: need_more when the parser wants more
  // bytes than there are.
  error_code parseBuffered() {
    error_code ec = http::error::need_more;
    if (buffer_.size() > 0) buffer_.consume(parser_->put(buffer_.data(), ec));
    return ec;
  }

  // Parses what buffer_ holds with parser_, reading more while the parser needs more, until it
  // stops: at the end of the head, at the end of the body, when the body's output buffer is full
  // (need_buffer), or on an error. End of stream before anything of a message is end_of_stream;
  // within one, what the parser makes of it (partial_message unless the message is complete).
  asio::awaitable<error_code> parseSome() {
    error_code ec = parseBuffered();
    if (ec != http::error::need_more) co_return ec;
    for (;;) {
      std::size_t size = beast::read_size(buffer_, kReadSize);
      if (size == 0) co_return http::error::buffer_overflow;
      auto [readError, n] = co_await readSome(buffer_.prepare(size));
      buffer_.commit(n);
      if (readError == asio::error::eof) {
        if (!parser_->got_some()) co_return http::error::end_of_stream;
        parser_->put_eof(ec);
        co_return ec;
      }
      if (readError) co_return readError;
      buffer_.consume(parser_->put(buffer_.data(), ec));
      if (ec != http::error::need_more) co_return ec;
    }
  }

  // Writes every byte of buffers. On a TcpConn what the socket takes at once is written without
  // waiting (with moreFollows, held back for the write that follows); the rest, or everything on
  // another Conn, with asynchronous writes.
  asio::awaitable<error_code> write(core::ConstBuffers buffers, bool moreFollows = false) {
    setWriteTimeout(options_.writeTimeout);
    while (!buffers.empty()) {
      error_code ec;
      std::size_t n = 0;
      if (tcp_) n = tcp_->TryWriteSome(buffers, ec, moreFollows);
      if (!tcp_ || ec == asio::error::would_block) std::tie(ec, n) = co_await writeSome(buffers);
      buffers.Consume(n);
      if (ec) co_return ec;
      if (n == 0) co_return asio::error::broken_pipe;
    }
    co_return error_code{};
  }
  asio::awaitable<error_code> write(asio::const_buffer buffer) {
    return write(core::ConstBuffers(buffer));
  }

  // Answers a request the server refuses before any handler runs; the connection closes after.
  asio::awaitable<void> writeError(int status, std::string body = {}) {
    if (body.empty()) body = std::to_string(status) + " " + std::string(StatusText(status));
    head_.clear();
    head_ += "HTTP/1.1 " + std::to_string(status) + " " + std::string(StatusText(status)) + "\r\n";
    head_ += "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n";
    head_ += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    head_ += body;
    co_await write(asio::buffer(head_));
  }

  char* chunk() {
    if (!chunk_) chunk_ = std::make_unique<char[]>(kChunkSize);
    return chunk_.get();
  }

  Server::Impl& server_;
  const ServerOptions& options_;
  core::Conn& conn_;
  core::TcpConn* tcp_;  // conn_ when it is a TcpConn
  core::ConnStream stream_;
  asio::any_io_executor executor_;  // the connection's strand, which the session runs on
  ServerEntry& entry_;
  std::string remote_;
  BodyReader body_;
  beast::flat_buffer buffer_;  // bytes read but not yet parsed; kept across requests
  Request req_;
  Response resp_;
  std::optional<RequestParser> parser_;
  BodyMode bodyMode_ = BodyMode::kNone;
  std::uint64_t remaining_ = 0;  // kLength: body bytes not yet read
  bool bodyDone_ = false;
  std::optional<core::Error> bodyError_;
  bool expectContinue_ = false;
  bool continueSent_ = false;
  std::chrono::milliseconds bodyTimeout_{0};
  std::string head_;
  std::unique_ptr<char[]> chunk_;
};

// Marks the entry ended (so Shutdown no longer touches the stream) and unregisters it.
struct EntryGuard {
  std::shared_ptr<Server::Impl>& impl;
  std::shared_ptr<ServerEntry>& entry;
  ~EntryGuard() {
    entry->ended = true;
    entry->close = nullptr;
    impl->Unregister(entry);
  }
};

asio::awaitable<core::Result<void>> runConn(std::shared_ptr<Server::Impl> impl, core::ConnPtr conn,
                                            std::shared_ptr<ServerEntry> entry) {
  EntryGuard guard{impl, entry};
  entry->close = [&conn] { conn->Close(); };
  core::Result<void> result;
  try {
    Session session(*impl, *conn, *entry);
    result = co_await session.Run();
  } catch (const std::exception& e) {
    core::Log().Error("http: connection failed", {{"error", e.what()}});
    conn->Close();
    result = std::unexpected(core::Error(core::ErrorKind::kInternal, e.what()));
  }
  co_return result;
}

// A connection accepted by Serve: its end error goes to the options' hook. After Shutdown began,
// a connection still accepted is closed unserved.
asio::awaitable<void> serveAccepted(std::shared_ptr<Server::Impl> impl, tcp::socket socket) {
  auto entry = impl->Register(socket.get_executor());
  if (!entry) co_return;
  core::ConnPtr conn = core::NewTcpConn(std::move(socket));
  std::string remote = conn->RemoteAddr();
  auto result = co_await runConn(impl, std::move(conn), std::move(entry));
  if (!result && impl->options.connectionError) impl->options.connectionError(remote, result.error());
}

asio::awaitable<void> acceptLoop(std::shared_ptr<Server::Impl> impl, tcp::acceptor& acceptor,
                                 std::shared_ptr<ServerEntry> entry) {
  EntryGuard guard{impl, entry};
  entry->close = [&acceptor] {
    error_code ec;
    acceptor.close(ec);
  };
  entry->idle = true;
  core::AcceptOptions options;
  options.name = "http";
  options.errorText = "http: accept error";
  options.connectionExecutor = impl->options.connectionExecutor;
  co_await core::AcceptLoop(
      acceptor, [impl](tcp::socket socket) { return serveAccepted(impl, std::move(socket)); },
      std::move(options));
}

}  // namespace

Server::Server(Handler handler, ServerOptions options)
    : impl_(std::make_shared<Impl>(std::move(handler), options)) {}

Server::~Server() = default;

asio::awaitable<void> Server::Serve(tcp::acceptor& acceptor) {
  auto impl = impl_;
  auto strand = asio::make_strand(acceptor.get_executor());
  auto entry = impl->Register(strand);
  if (!entry) co_return;
  co_await asio::co_spawn(strand, acceptLoop(impl, acceptor, std::move(entry)), asio::use_awaitable);
}

asio::awaitable<core::Result<void>> Server::ServeConn(core::ConnPtr conn) {
  auto impl = impl_;
  auto strand = core::ConnectionStrand(conn->get_executor());
  auto entry = impl->Register(strand);
  if (!entry) {
    conn->Close();
    co_return core::Fail(core::ErrorKind::kClosed, "http: Server closed");
  }
  co_return co_await asio::co_spawn(strand, runConn(impl, std::move(conn), std::move(entry)),
                                    asio::use_awaitable);
}

asio::awaitable<void> Server::Shutdown() {
  auto impl = impl_;
  auto executor = co_await asio::this_coro::executor;
  std::vector<std::shared_ptr<ServerEntry>> entries;
  std::shared_ptr<DoneChannel> done;
  {
    std::lock_guard lock(impl->mu);
    impl->stopping.store(true, std::memory_order_release);
    if (!impl->entries.empty()) {
      done = std::make_shared<DoneChannel>(executor, 1);
      impl->waiters.push_back(done);
      entries.assign(impl->entries.begin(), impl->entries.end());
    }
  }
  if (!done) co_return;
  for (auto& entry : entries) {
    asio::post(entry->executor, [entry] {
      if (!entry->ended && entry->idle && entry->close) entry->close();
    });
  }
  co_await done->async_receive(asio::use_awaitable);
}

}  // namespace http_server
