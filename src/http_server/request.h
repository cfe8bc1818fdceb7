// Request: what a handler sees of one HTTP request. The server fills it in from the request head;
// tests and wrappers may build or rewrite one with the setters.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/reader.h"
#include "http_server/headers.h"

namespace http_server {

namespace asio = boost::asio;

// Not thread-safe: one request belongs to the task handling it. The server reuses one Request per
// connection (Reset keeps its storage and the addresses); a handler must not keep references past
// its return.
class Request {
 public:
  Request();
  // A request with the given method and target (tests and synthetic requests); a target that does
  // not parse is a programming fault (std::invalid_argument).
  Request(std::string_view method, std::string_view target);

  // Clears what belongs to one request for the next one on the same connection, keeping storage.
  // The addresses belong to the connection: they stay.
  void Reset();

  // The method as received ("GET", "PROPFIND" ...).
  const std::string& Method() const { return method_; }
  void SetMethod(std::string_view method) { method_.assign(method); }

  // The request target as received: "/a%20b?x=1", "http://host/a", "*".
  const std::string& Target() const { return target_; }
  // Sets the target and from it RawPath, Path, RawQuery and, for an absolute URI, Host. A bad
  // percent escape in the path fails with kInvalid; an unusable target with kInvalid too.
  core::Result<void> SetTarget(std::string_view target);

  // The path percent-decoded once, not cleaned ("/a b"); "*" for "OPTIONS *".
  const std::string& Path() const { return path_; }
  void SetPath(std::string_view path) { path_.assign(path); }
  // The path as received, still escaped ("/a%20b").
  const std::string& RawPath() const { return rawPath_; }
  void SetRawPath(std::string_view rawPath) { rawPath_.assign(rawPath); }
  // The query text after "?", still escaped; "" when none.
  const std::string& RawQuery() const { return rawQuery_; }
  void SetRawQuery(std::string_view rawQuery) { rawQuery_.assign(rawQuery); }
  // The first value of a query argument, decoded ("+" is a space); "" when absent.
  std::string Query(std::string_view name) const;
  bool HasQuery(std::string_view name) const;

  // The value of the first cookie called name in the Cookie fields (its double quotes removed);
  // "" when absent.
  std::string Cookie(std::string_view name) const;

  // 10 for HTTP/1.0, 11 for HTTP/1.1.
  int Version() const { return version_; }
  void SetVersion(int version) { version_ = version; }

  Headers& Header() { return headers_; }
  const Headers& Header() const { return headers_; }

  // The host of an absolute request URI, else the Host header.
  const std::string& Host() const { return host_; }
  void SetHost(std::string_view host) { host_.assign(host); }

  // Peer and local addresses as "host:port" ("127.0.0.1:5000", "[::1]:5000"); "" when unknown.
  const std::string& RemoteAddr() const { return remoteAddr_; }
  void SetRemoteAddr(std::string_view addr) { remoteAddr_.assign(addr); }
  const std::string& LocalAddr() const { return localAddr_; }
  void SetLocalAddr(std::string_view addr) { localAddr_.assign(addr); }

  // The body length when known: Content-Length, or 0 for a request without a body; nullopt for a
  // chunked body.
  std::optional<std::uint64_t> ContentLength() const { return contentLength_; }
  void SetContentLength(std::optional<std::uint64_t> length) { contentLength_ = length; }

  // Per-request values: route parameters ("id" of "/users/{id}") and whatever wrappers hand on.
  // UserValue gives "" when unset.
  std::string_view UserValue(std::string_view name) const;
  bool HasUserValue(std::string_view name) const;
  void SetUserValue(std::string_view name, std::string_view value);

  // The body, read in pieces straight from the connection; ErrEOF at its end. A body the handler
  // leaves unread is drained by the server (or the connection closed). With "Expect:
  // 100-continue" the first read sends "100 Continue".
  core::Reader& Body() { return *body_; }
  // Replaces the body source. The reference form does not take ownership: the reader must outlive
  // the request's handling.
  void SetBody(core::Reader& body);
  void SetBody(std::unique_ptr<core::Reader> body);

 private:
  std::string method_, target_, path_, rawPath_, rawQuery_, host_, remoteAddr_, localAddr_;
  int version_ = 11;
  Headers headers_;
  std::optional<std::uint64_t> contentLength_ = 0;
  std::vector<std::pair<std::string, std::string>> userValues_;
  std::unique_ptr<core::Reader> ownedBody_;
  core::Reader* body_;
};

}  // namespace http_server
