// Response: what a handler answers. The server writes it after the handler returns.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/reader.h"
#include "http_server/headers.h"

namespace http_server {

namespace asio = boost::asio;

// Not thread-safe; reused per connection like Request.
//
// The body is either text in memory (SetBody, Write) or pulled from a reader while the response is
// written (SetBodyReader): with a known length it is sent with Content-Length, else chunked (or,
// to an HTTP/1.0 client, up to the closing of the connection). The server owns Content-Length and
// Transfer-Encoding; a handler answering HEAD may set Content-Length itself and no body. A
// handler that sets "Connection: close" has the connection closed after the response.
class Response {
 public:
  // Clears everything for the next request: status 200, no headers, empty body.
  void Reset();

  int Status() const { return status_; }
  void SetStatus(int status) { status_ = status; }

  Headers& Header() { return headers_; }
  const Headers& Header() const { return headers_; }

  const std::string& Body() const { return body_; }
  // Replaces the body (and drops a body reader).
  void SetBody(std::string body);
  // Appends to the in-memory body.
  void Write(std::string_view data) { body_.append(data); }

  // The body comes from reader, length bytes when given. Replaces any in-memory body. The reader
  // is released once the response is written or abandoned.
  void SetBodyReader(std::unique_ptr<core::Reader> reader,
                     std::optional<std::uint64_t> length = std::nullopt);
  core::Reader* BodyReader() const { return reader_.get(); }
  std::optional<std::uint64_t> BodyLength() const { return readerLength_; }
  std::unique_ptr<core::Reader> TakeBodyReader() { return std::move(reader_); }

 private:
  int status_ = 200;
  Headers headers_;
  std::string body_;
  std::unique_ptr<core::Reader> reader_;
  std::optional<std::uint64_t> readerLength_;
};

// The standard reason phrase of a status ("OK", "Not Found", "I'm a teapot"); "" for a code
// without one.
std::string_view StatusText(int status);

}  // namespace http_server
