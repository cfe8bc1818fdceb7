// Write locks (exclusive and shared) kept in memory, and the Timeout header.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace webdav {

using Clock = std::chrono::system_clock;

struct LockDetails {
  std::string Root;                    // resource path of the lock
  std::chrono::nanoseconds Duration;   // negative: infinite
  std::string OwnerXML;                // inner XML of the client's owner element, verbatim
  bool ZeroDepth = false;              // Depth 0 (else infinity)
  bool Shared = false;                 // shared scope (else exclusive)
};

// A lock as lock discovery shows it.
struct ActiveLock {
  std::string token;
  LockDetails details;  // Duration: the time left of a finite lock
};

// One element of an If-header list.
struct Condition {
  bool Not = false;
  std::string Token;
  std::string ETag;
};

extern const core::Error ErrLocked;               // "webdav: locked"
extern const core::Error ErrNoSuchLock;           // "webdav: no such lock"
extern const core::Error ErrLockElsewhere;        // "webdav: lock token does not match the resource"
extern const core::Error ErrConfirmationFailed;   // "webdav: confirmation failed"
extern const core::Error ErrForbidden;            // "webdav: forbidden"
extern const core::Error ErrInvalidTimeout;       // "webdav: invalid timeout"

// Releases the locks a Confirm holds; may be called once.
using Release = std::function<void()>;

// Lock bookkeeping shared by the handlers of one service. Thread-safe.
class LockSystem {
 public:
  virtual ~LockSystem() = default;
  // Confirms that a request may touch name0 (source) and name1 (destination), either may be
  // empty, given the lock tokens it submits (the Token of each condition; Not and ETag are not
  // looked at). A name needs one of the locks that cover it (rooted at it, or at an ancestor
  // with infinite depth) and, for each resource locked below it, one of its locks. The locks
  // used are held until the release. ErrConfirmationFailed when a lock is missing.
  virtual core::Result<Release> Confirm(Clock::time_point now, std::string_view name0,
                                        std::string_view name1,
                                        const std::vector<Condition>& conditions) = 0;
  // Creates a lock and returns its token; ErrLocked when a lock conflicts: an exclusive lock
  // conflicts with any other lock on the resource, on an ancestor with infinite depth or (for an
  // infinite-depth lock) below it; a shared lock only with exclusive ones there.
  virtual core::Result<std::string> Create(Clock::time_point now, LockDetails details) = 0;
  // Gives the lock token a new duration from now when it covers the resource name;
  // ErrNoSuchLock, ErrLockElsewhere when it locks other resources only, or ErrLocked while it is
  // held.
  virtual core::Result<LockDetails> Refresh(Clock::time_point now, std::string_view token,
                                            std::string_view name, std::chrono::nanoseconds duration) = 0;
  // Ends the lock token when it covers the resource name; ErrNoSuchLock, ErrLockElsewhere when
  // it locks other resources only, or ErrLocked while it is held.
  virtual core::Result<void> Unlock(Clock::time_point now, std::string_view token, std::string_view name) = 0;
  // The locks that cover name, in the order they were created.
  virtual std::vector<ActiveLock> Discover(Clock::time_point now, std::string_view name) = 0;
  // Ends the locks rooted at name or below it, held or not: the resource is gone or moved away
  // (locks do not move with a resource).
  virtual void Drop(Clock::time_point now, std::string_view name) = 0;
};

// An empty lock system in memory. Tokens are URIs unique in space and time ("urn:uuid:" and a
// random UUID), so that a client never takes a token of one server or run for another's;
// Create fails with kInternal when the random source does. Expired locks are dropped at the
// start of the next call.
std::unique_ptr<LockSystem> NewMemLS();

// The duration of a Timeout header: "" and "Infinite" are infinite (-1ns); "Second-N" with N up
// to 4294967295; only the part before the first "," counts. ErrInvalidTimeout otherwise.
core::Result<std::chrono::nanoseconds> parseTimeout(std::string_view value);

}  // namespace webdav
