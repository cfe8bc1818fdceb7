/*
 * Passes a request to another HTTP server over a fresh TCP connection and streams the answer back.
 * Forward connects, sends the head and body, reads the answer's head and copies its status and
 * fields to the response. The answer's body is left to copyBody, which runs later as the
 * response's body producer. Both work on one shared Upstream, whose deadline is fixed at the start
 * and applied again before each connect, read and write.
 */
#include "http_server/forward.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include <array>
#include <cstdio>
#include <memory>
#include <optional>
#include <vector>

#include "core/file_util.h"
#include "http_server/headers.h"

namespace http_server {

namespace beast = boost::beast;
namespace http = boost::beast::http;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

// Awaited operations hand back their error code as the first tuple element instead of throwing.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kPiece = 32 * 1024;

// An end of stream and a message cut off midway both mean that the server closed too early, so
// they become the same error.
core::Error upstreamError(const error_code& ec) {
  if (ec == beast::error::timeout) return core::ErrTimeout;
  if (ec == asio::error::eof || ec == http::error::partial_message) return core::ErrUnexpectedEOF;
  return core::Error::FromCode(ec);
}

// The connection to the other server and the answer being read from it; shared by the handler
// and the body producer, which outlives the handler.
struct Upstream {
  explicit Upstream(const asio::any_io_executor& ex) : stream(ex) {}
  beast::tcp_stream stream;
  // May already hold body bytes that arrived with the head, so copyBody must go on with this same
  // buffer and parser.
  beast::flat_buffer buffer;
  http::response_parser<http::buffer_body> parser;
  std::array<char, kPiece> piece{};
  // A point in time, not a duration: setting it again before each step never extends the total.
  Clock::time_point deadline;
};

// Whether a field of headers stays off the other connection: hop-by-hop, or named by its
// Connection field.
bool dropped(const Headers& headers, std::string_view name) {
  if (IsHopByHop(name)) return true;
  // For example, "Connection: close, X-Trace" keeps X-Trace from being passed on too.
  for (std::string_view connection : headers.Values("Connection")) {
    if (HasToken(connection, name)) return true;
  }
  return false;
}

// Host and the body's framing are written afresh, so the client's own fields for them are skipped.
// An unknown length gives chunked, a length of 5 gives "Content-Length: 5", and a length of 0
// gives neither field.
std::string requestHead(const Request& req, const std::string& address, const std::string& target) {
  std::string head = req.Method() + " " + target + " HTTP/1.1\r\nHost: " + address + "\r\n";
  for (const HeaderField& field : req.Header()) {
    if (dropped(req.Header(), field.name) || core::EqualFold(field.name, "Host") ||
        core::EqualFold(field.name, "Content-Length") || core::EqualFold(field.name, "Expect")) {
      continue;
    }
    head += field.name + ": " + field.value + "\r\n";
  }
  if (!req.ContentLength()) {
    head += "Transfer-Encoding: chunked\r\n";
  } else if (*req.ContentLength() > 0) {
    head += "Content-Length: " + std::to_string(*req.ContentLength()) + "\r\n";
  }
  return head + "\r\n";
}

// Writes all of data or fails. The bytes are not copied, so they must stay valid until the awaited
// call ends.
asio::awaitable<core::Result<void>> send(Upstream& up, std::string_view data) {
  up.stream.expires_at(up.deadline);
  auto [ec, n] = co_await asio::async_write(up.stream, asio::buffer(data), kTuple);
  if (ec) co_return std::unexpected(upstreamError(ec));
  co_return core::Result<void>{};
}

// The request's head, then its body as it is read (in chunks when its length is unknown).
asio::awaitable<core::Result<void>> sendRequest(Upstream& up, Request& req,
                                                const std::string& head) {
  if (auto sent = co_await send(up, head); !sent) co_return sent;
  bool chunked = !req.ContentLength();
  if (!chunked && *req.ContentLength() == 0) co_return core::Result<void>{};
  std::vector<char> buf(kPiece);
  for (;;) {
    auto n = co_await req.Body().Read(asio::buffer(buf));
    if (!n) {
      // ErrEOF is the normal end of the client's body; other read errors end the exchange.
      if (!n.error().Is(core::ErrEOF)) co_return std::unexpected(n.error());
      break;
    }
    if (chunked) {
      char size[32];
      // The chunk's size goes first in hex: a full piece of 32768 bytes is announced as "8000",
      // followed by the data and a line break.
      int length = std::snprintf(size, sizeof size, "%zx\r\n", *n);
      if (auto sent = co_await send(up, std::string_view(size, length)); !sent) co_return sent;
    }
    if (auto sent = co_await send(up, std::string_view(buf.data(), *n)); !sent) co_return sent;
    if (chunked) {
      if (auto sent = co_await send(up, "\r\n"); !sent) co_return sent;
    }
  }
  // A chunk of size zero tells the server that the body is complete.
  if (chunked) co_return co_await send(up, "0\r\n\r\n");
  co_return core::Result<void>{};
}

// Copies the rest of the answer's body to out.
asio::awaitable<core::Result<void>> copyBody(std::shared_ptr<Upstream> up, core::Writer& out) {
  while (!up->parser.is_done()) {
    auto& body = up->parser.get().body();
    // Set again on each round, because the parser moves the pointer and lowers the size as it
    // fills the piece.
    body.data = up->piece.data();
    body.size = up->piece.size();
    up->stream.expires_at(up->deadline);
    auto [ec, n] = co_await http::async_read_some(up->stream, up->buffer, up->parser, kTuple);
    // Reports only that the piece is full; the bytes in it are good and the next round offers the
    // space again.
    if (ec == http::error::need_buffer) ec = {};
    if (ec) co_return std::unexpected(upstreamError(ec));
    // The size now tells the room left: with 30000 of 32768 still free, 2768 bytes arrived.
    std::size_t got = up->piece.size() - body.size;
    // A read may take in only chunk framing and yield no body bytes.
    if (got == 0) continue;
    if (auto written = co_await out.Write(asio::buffer(up->piece.data(), got)); !written) {
      co_return written;
    }
  }
  up->stream.close();
  co_return core::Result<void>{};
}

}  // namespace

bool IsHopByHop(std::string_view name) {
  for (std::string_view hop : {"Connection", "Keep-Alive", "Proxy-Authenticate",
                               "Proxy-Authorization", "Proxy-Connection", "TE", "Trailer",
                               "Transfer-Encoding", "Upgrade"}) {
    if (core::EqualFold(name, hop)) return true;
  }
  return false;
}

asio::awaitable<core::Result<void>> Forward(Request& req, Response& res, std::string address,
                                            std::string target,
                                            std::chrono::milliseconds timeout) {
  auto executor = co_await asio::this_coro::executor;
  // Shared, because the body producer still needs the connection after Forward has returned.
  auto up = std::make_shared<Upstream>(executor);
  up->deadline = Clock::now() + timeout;
  // The parser's default limit would fail large answers; the body is streamed in pieces, so its
  // length costs no memory.
  up->parser.body_limit(boost::none);
  up->parser.header_limit(1 << 20);
  // An answer to HEAD may announce a length but carries no body. Without this the parser would
  // wait for bytes that never come.
  if (req.Method() == "HEAD") up->parser.skip(true);

  // The last colon is the one before the port, as an IPv6 host has colons itself: "[::1]:8080"
  // gives host "::1", once the brackets are taken off, and port "8080".
  auto colon = address.rfind(':');
  if (colon == std::string::npos) {
    co_return core::Fail(core::ErrorKind::kInvalid, "missing port in address " + address);
  }
  std::string host = address.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  std::string port = address.substr(colon + 1);
  asio::ip::tcp::resolver resolver(executor);
  auto [resolveError, endpoints] = co_await resolver.async_resolve(host, port, kTuple);
  if (resolveError) co_return std::unexpected(upstreamError(resolveError));
  up->stream.expires_at(up->deadline);
  auto [connectError, endpoint] = co_await up->stream.async_connect(endpoints, kTuple);
  if (connectError) co_return std::unexpected(upstreamError(connectError));

  // The request is sent in full before the answer is read. Up to the end of the head's reading, a
  // failure returns with res untouched.
  if (auto sent = co_await sendRequest(*up, req, requestHead(req, address, target)); !sent) co_return sent;
  up->stream.expires_at(up->deadline);
  auto [headError, headBytes] =
      co_await http::async_read_header(up->stream, up->buffer, up->parser, kTuple);
  if (headError) co_return std::unexpected(upstreamError(headError));

  const auto& answer = up->parser.get();
  res.SetStatus(static_cast<int>(answer.result_int()));
  // Collected in full first, because a Connection field may come after the fields it names.
  Headers fields;
  for (const auto& field : answer) {
    fields.Add(std::string_view(field.name_string().data(), field.name_string().size()),
               std::string_view(field.value().data(), field.value().size()));
  }
  // The server sets the length of the body it sends; an answer to HEAD has none and keeps the
  // length the other server announced.
  bool headOnly = req.Method() == "HEAD";
  for (const HeaderField& field : fields) {
    bool ownLength = !headOnly && core::EqualFold(field.name, "Content-Length");
    if (dropped(fields, field.name) || ownLength) continue;
    res.Header().Add(field.name, field.value);
  }
  // No body follows, as after HEAD, so the connection is closed here and no producer is set.
  if (up->parser.is_done()) {
    up->stream.close();
    co_return core::Result<void>{};
  }
  // Stays empty when the server announced no length, as with a chunked answer.
  std::optional<std::uint64_t> length;
  if (auto known = up->parser.content_length()) length = *known;
  // The lambda's copy of up keeps the connection, buffer and parser alive until the body has been
  // sent.
  res.SetBodyProducer([up](core::Writer& out) { return copyBody(up, out); }, length);
  co_return core::Result<void>{};
}

}  // namespace http_server
