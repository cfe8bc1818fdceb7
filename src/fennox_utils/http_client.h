// The one HTTPS client every platform call goes through (`httpClient`). Its trust store is the
// system's root store plus one extra root certificate (ISRG Root X1, the root of Let's Encrypt),
// read from a PEM file installed beside the executable.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "core/error.h"

namespace fennox_utils {

// The file name of the extra root certificate, beside the executable.
inline constexpr char kExtraRootCertFile[] = "isrg-root-x1.pem";

// The largest response body kept; a longer one fails the call (kInvalid), so a platform that
// answers without end cannot make the daemon grow without bound.
inline constexpr std::size_t kMaxResponseBody = std::size_t{8} << 20;

// The user's platform login cookie, as the desktop app hands it in.
struct Cookie {
  std::string name;
  std::string value;
};

struct HttpRequest {
  std::string method;  // "GET", "POST"
  std::string url;
  std::string contentType;  // none when empty
  std::string body;
  std::optional<Cookie> cookie;
  std::chrono::milliseconds timeout{30000};  // the whole exchange
};

struct HttpResponse {
  int status = 200;  // a response without a status counts as 200
  std::string body;
};

// Adds the certificate in pemPath to the trust store of every later TLS connection, beside the
// system's roots. Called once during process initialisation; without it (or when it fails: the
// error says why) the client trusts the system's roots alone.
core::Result<void> AddRootCertificate(const std::string& pemPath);

// Sends one request and waits for the whole response. Blocking (up to request.timeout): call it
// off the I/O threads. Thread-safe; connections are reused between calls.
// Errors: the transport's (name resolution, connection, TLS) as kUnavailable "METHOD \"URL\":
// why", a passed timeout as kTimeout in the same form, a cookie holding control characters or
// ';' as kInvalid, a body over kMaxResponseBody as kInvalid.
core::Result<HttpResponse> Do(const HttpRequest& request);

}  // namespace fennox_utils
