// Handler: WebDAV (classes 1 and 2) for one served folder under one URL prefix.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "http_server/handler.h"
#include "http_utils/file.h"
#include "webdav/lock.h"

namespace webdav {

// Beyond a plain WebDAV server: an optional access hook checks Basic credentials on every method
// but OPTIONS (and, for COPY and MOVE, the destination too); DELETE moves resources into the
// recycle bin; a PUT writes a temporary file that replaces the target only once the whole body
// arrived (If-Match and If-None-Match being the usual preconditions: 412 and nothing written
// when one fails), or, where AppendOnIfMatch is set, appends when If-Match equals the current
// ETag; a client can ask for content-hash ETags ("Etag-Type", optionally "Range"). Lock tokens
// are URIs; UNLOCK ends only a lock of the request's resource. Every request that ends with an
// error is logged.
//
// Built once and not changed afterwards; Handle may run for many requests at once.
struct Handler {
  using AccessHook = std::function<bool(const http_server::Request& req, std::string_view method,
                                        std::string_view user, std::string_view password,
                                        std::string_view path)>;
  using RespHeaderHook = std::function<void(http_server::Headers& headers)>;

  // URL path prefix removed from request paths ("/sync/"); "" for none.
  std::string Prefix;
  std::shared_ptr<http_utils::FileSystem> FileSystem;
  std::shared_ptr<webdav::LockSystem> LockSystem;
  // Access hook: false answers 401 with a Basic challenge. Optional.
  AccessHook OnAccessFile;
  // Called with the response headers once status and body are set. Optional.
  RespHeaderHook OnRespHeader;
  // PUT with If-Match equal to the current ETag appends the body to the file (resumable uploads
  // of the offering's own apps); another If-Match answers 409. Off (standard clients), If-Match
  // is a precondition: a matching tag, or "*" on an existing file, lets the PUT replace the file.
  bool AppendOnIfMatch = false;

  // Serves one request completely.
  boost::asio::awaitable<void> Handle(http_server::Request& req, http_server::Response& resp) const;
};

// A server handler that serves every request with handler (which must outlive it).
http_server::Handler ServeWebdav(const Handler& handler);

}  // namespace webdav
