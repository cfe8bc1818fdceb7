// The XML bodies of LOCK: the lock-info request and the lock-discovery answer.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "http_server/response.h"
#include "webdav/lock.h"

namespace webdav {

struct lockInfo {
  bool exclusive = false;
  bool shared = false;
  bool write = false;
  std::string ownerXML;  // inner XML of owner, verbatim
};

// A status with the error that caused it; status 0 means success.
struct Failure {
  int status = 0;
  std::optional<core::Error> err;
};

// Reads a lock-info body. An empty body is an empty lock info (a refresh). A body without any
// element gives 400 "webdav: invalid lock info", other XML errors 400 with their text, and a
// request for other than an exclusive or a shared write lock 501 "webdav: unsupported lock info".
lockInfo readLockInfo(std::string body, Failure& failure);

// Sets the lock-discovery document of a lock as the response body.
void writeLockInfo(http_server::Response& resp, std::string_view token, const LockDetails& details);

// Appends the activelock element of a lock: scope, depth, owner, timeout ("Infinite", or the
// whole seconds left), token and root.
void appendActiveLock(std::string& out, std::string_view token, const LockDetails& details);

extern const core::Error ErrInvalidLockInfo;      // "webdav: invalid lock info"
extern const core::Error ErrUnsupportedLockInfo;  // "webdav: unsupported lock info"

}  // namespace webdav
