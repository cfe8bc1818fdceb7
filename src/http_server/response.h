// Response: what a handler answers. The server writes it after the handler returns.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/error.h"
#include "core/reader.h"
#include "core/unique_fd.h"
#include "http_server/headers.h"

namespace http_server {

namespace asio = boost::asio;

// Writes a response body while it is sent, through a writer whose writes wait while the
// connection is behind (memory stays bounded) and fail once the client is gone: the producer
// stops at its first failed write. Returning an error (or throwing) cuts the response short.
using BodyProducer = std::function<asio::awaitable<core::Result<void>>(core::Writer&)>;

// A body taken from a file: `length` bytes from `offset` of the open descriptor.
struct FileBody {
  core::UniqueFd fd;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

// Not thread-safe; reused per connection like Request.
//
// The body is one of: text in memory (SetBody, Write); bytes pulled from a reader while the
// response is written (SetBodyReader); a range of an open file (SetBodyFile), sent with sendfile
// where the connection allows it; bytes written by a producer while the response is sent
// (SetBodyProducer). A body of known length is sent with Content-Length, any other chunked (or,
// to an HTTP/1.0 client, up to the closing of the connection). Setting one form drops the others. The server owns Content-Length and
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
  // Replaces the body (and drops any other body form).
  void SetBody(std::string body);
  // Appends to the in-memory body.
  void Write(std::string_view data) { body_.append(data); }

  // The body comes from reader, length bytes when given. Replaces any in-memory body. The reader
  // is released once the response is written or abandoned.
  void SetBodyReader(std::unique_ptr<core::Reader> reader,
                     std::optional<std::uint64_t> length = std::nullopt);
  core::Reader* BodyReader() const { return reader_.get(); }
  // The announced length of a reader's or producer's body.
  std::optional<std::uint64_t> BodyLength() const { return length_; }
  std::unique_ptr<core::Reader> TakeBodyReader() { return std::move(reader_); }

  // The body is `length` bytes of the open file `fd` from `offset` (a range answer sets its
  // status and Content-Range itself). The response owns fd and closes it once the response is
  // written or abandoned. A file that turns out shorter cuts the response short.
  void SetBodyFile(core::UniqueFd fd, std::uint64_t offset, std::uint64_t length);
  const std::optional<FileBody>& BodyFile() const { return file_; }
  std::optional<FileBody> TakeBodyFile() { return std::exchange(file_, std::nullopt); }

  // The body is written by `produce` while the response is sent, `length` bytes when given. The
  // server runs the producer on the connection's executor once the handler has returned.
  void SetBodyProducer(BodyProducer produce, std::optional<std::uint64_t> length = std::nullopt);
  BodyProducer TakeBodyProducer() { return std::exchange(producer_, nullptr); }

 private:
  // Drops every body form.
  void clearBody();

  int status_ = 200;
  Headers headers_;
  std::string body_;
  std::unique_ptr<core::Reader> reader_;
  std::optional<FileBody> file_;
  BodyProducer producer_;
  std::optional<std::uint64_t> length_;  // of the reader's or producer's body
};

// The standard reason phrase of a status ("OK", "Not Found", "I'm a teapot"); "" for a code
// without one.
std::string_view StatusText(int status);

// The status of a request that failed with err, decided by its kind alone: permission 403,
// does-not-exist 404 (ENOTDIR included), already-exists 409, anything else 500.
int errToStatus(const core::Error& err);

}  // namespace http_server
