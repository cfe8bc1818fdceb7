/*
 * Holds the answer a handler builds, and maps error kinds to status codes and status codes to
 * phrases. The body setters share one pattern: clearBody drops what an earlier call left, then the
 * new form is stored, so the last setter called decides the body. Reset returns the object to its
 * starting state between requests on one connection. errToStatus and StatusText keep no state; the
 * router takes its redirect and 405 texts from StatusText.
 */
#include "http_server/response.h"

namespace http_server {

void Response::Reset() {
  status_ = 200;
  headers_.Clear();
  clearBody();
  // A connection keeps its Response while idle: keep the storage of small bodies for the next
  // request, give large ones back.
  constexpr std::size_t kKeptBodyCapacity = 64 * 1024;
  // clear() empties the string but keeps its buffer, so capacity is what counts here, not size.
  // The swap hands the buffer to a temporary, which frees it at the end of the statement.
  if (body_.capacity() > kKeptBodyCapacity) std::string().swap(body_);
}

// length_ must go along with the reader and producer: left behind, it would be reported by
// BodyLength() for the next body, to which it does not belong.
void Response::clearBody() {
  body_.clear();
  reader_.reset();
  file_.reset();
  producer_ = nullptr;
  length_.reset();
}

// The argument is already a separate string when clearBody runs, so passing this response's own
// Body() works.
void Response::SetBody(std::string body) {
  clearBody();
  body_ = std::move(body);
}

void Response::SetBodyReader(std::unique_ptr<core::Reader> reader,
                             std::optional<std::uint64_t> length) {
  clearBody();
  reader_ = std::move(reader);
  length_ = length;
}

void Response::SetBodyFile(core::UniqueFd fd, std::uint64_t offset, std::uint64_t length) {
  clearBody();
  // The length travels inside FileBody; length_ stays empty, so BodyLength() gives nullopt for a
  // file body.
  file_.emplace(FileBody{std::move(fd), offset, length});
}

void Response::SetBodyProducer(BodyProducer produce, std::optional<std::uint64_t> length) {
  clearBody();
  producer_ = std::move(produce);
  length_ = length;
}

int errToStatus(const core::Error& err) {
  switch (err.kind()) {
    case core::ErrorKind::kPermission:
      return 403;
    case core::ErrorKind::kNotExist:
      return 404;
    case core::ErrorKind::kExist:
      return 409;
    // kInvalid ends up here too, so a handler that wants 400 for bad input has to set that itself.
    default:
      return 500;
  }
}

// The views point at string literals and so stay valid for the whole run. An unlisted code gives
// an empty view, which callers can turn into an empty string.
std::string_view StatusText(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return {};
  }
}

}  // namespace http_server
