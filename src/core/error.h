// Error values returned by every fallible operation, as std::expected<T, Error>.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <system_error>

namespace core {

// What went wrong, in terms a caller can act on. Each protocol maps kinds to its own codes in one
// place (HTTP statuses, WebDAV statuses, NFS3ERR_*).
enum class ErrorKind {
  kNotExist,     // the named file, key, record or peer does not exist
  kExist,        // it already exists and may not be created again
  kPermission,   // the operating system or an access rule refused
  kInvalid,      // the input is malformed or out of range; retrying the same input fails again
  kTimeout,      // a deadline passed before the operation finished
  kClosed,       // the connection, file or store was closed, or a stream ended early
  kCanceled,     // the operation was cancelled by its owner (shutdown)
  kUnavailable,  // a resource is busy or a peer cannot be reached now; a later retry may succeed
  kInternal,     // anything else: an I/O error, a failing library call
};

// An error: a kind and the exact text a user or a log sees. The shared values below (ErrNotExist,
// ...) carry an identity of their own, so that `Is` tells them apart from other errors of the
// same kind.
class Error {
 public:
  Error(ErrorKind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  ErrorKind kind() const { return kind_; }
  const std::string& text() const { return text_; }

  // True when this error is `target`: the same shared value, or, for a target without an
  // identity of its own, the same kind.
  bool Is(const Error& target) const {
    return target.identity_ != nullptr ? identity_ == target.identity_ : kind_ == target.kind_;
  }
  // True for the kind alone, whatever the identity.
  bool IsKind(ErrorKind kind) const { return kind_ == kind; }

  // The same error with "context: " put before its text; kind and identity stay.
  Error Wrap(std::string_view context) const;

  // The one mapping of errno values to errors. Kinds: ENOENT and ENOTDIR -> kNotExist, EEXIST
  // and ENOTEMPTY -> kExist, EACCES/EPERM/EROFS -> kPermission, ETIMEDOUT -> kTimeout ...
  // (unlisted values are kInternal). Shared values: ENOENT is ErrNotExist and EEXIST and
  // ENOTEMPTY are ErrExist (Is holds), so a missing file is told apart from a file in the way
  // (ENOTDIR). The text is "context: strerror" ("open /x: No such file or directory"), or the
  // strerror text alone for an empty context.
  static Error FromErrno(int err, std::string_view context = {});
  // The same mapping for a std::error_code or boost::system::error_code (which converts), by
  // its errno value or generic condition; other codes are kInternal. The text is the code's.
  static Error FromCode(const std::error_code& code, std::string_view context = {});

  // Makes a shared error value: compare against it with Is().
  static Error Shared(ErrorKind kind, std::string text, const void* identity);

 private:
  static Error fromErrno(int err, std::string text);

  ErrorKind kind_;
  std::string text_;
  const void* identity_ = nullptr;
};

template <typename T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> Fail(ErrorKind kind, std::string text) {
  return std::unexpected(Error(kind, std::move(text)));
}

// Shared error values of the operating-system kind, with the standard texts.
extern const Error ErrNotExist;  // "file does not exist"
extern const Error ErrExist;     // "file already exists"
extern const Error ErrClosed;     // "use of closed network connection"
extern const Error ErrTimeout;    // "i/o timeout"
extern const Error ErrUnexpectedEOF;  // "unexpected EOF"
extern const Error ErrEOF;       // "EOF": a stream ended where an end is allowed

}  // namespace core
