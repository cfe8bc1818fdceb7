/*
 * Turns errno values and error codes into Error values that carry a kind, a text and sometimes an
 * identity. FromErrno and FromCode both end in the private fromErrno, which looks up kind and
 * identity in two separate switches. The identities are addresses of variables in this file, and
 * the shared constants at the end use the same addresses, which is how Is matches a fresh ENOENT
 * error with ErrNotExist.
 */
#include "core/error.h"

#include <cerrno>
#include <cstring>

namespace core {
namespace {

// Coarser than IdentityOfErrno: ENOTDIR has the kind kNotExist but no identity, so
// IsKind(kNotExist) holds for it while Is(ErrNotExist) does not.
ErrorKind KindOfErrno(int err) {
  switch (err) {
    case ENOENT:
    case ENOTDIR:
      return ErrorKind::kNotExist;
    case EEXIST:
    case ENOTEMPTY:
      return ErrorKind::kExist;
    case EACCES:
    case EPERM:
    case EROFS:
      return ErrorKind::kPermission;
    case EINVAL:
    case ENAMETOOLONG:
    case EISDIR:
      return ErrorKind::kInvalid;
    case ETIMEDOUT:
      return ErrorKind::kTimeout;
    case EPIPE:
    case ECONNRESET:
    case EBADF:
    case ENOTCONN:
    case ESHUTDOWN:
      return ErrorKind::kClosed;
    case ECANCELED:
      return ErrorKind::kCanceled;
    case EADDRINUSE:
    case ECONNREFUSED:
    case EHOSTUNREACH:
    case ENETUNREACH:
    case EAGAIN:
    case EBUSY:
      return ErrorKind::kUnavailable;
    default:
      return ErrorKind::kInternal;
  }
}

std::string WithContext(std::string_view context, std::string_view text) {
  if (context.empty()) return std::string(text);
  std::string out;
  // The 2 is for the ": " separator.
  out.reserve(context.size() + 2 + text.size());
  out.append(context).append(": ").append(text);
  return out;
}

// Only the addresses matter, and they must differ; the values are never read.
char kNotExistId, kExistId, kClosedId, kTimeoutId, kUnexpectedEofId, kEofId;

// The shared value an errno value is, if any.
const void* IdentityOfErrno(int err) {
  switch (err) {
    case ENOENT:
      return &kNotExistId;
    case EEXIST:
    case ENOTEMPTY:
      return &kExistId;
    default:
      return nullptr;
  }
}

}  // namespace

Error Error::Wrap(std::string_view context) const {
  // Copying first is what carries kind and identity over, so a wrapped shared error still matches
  // with Is.
  Error out = *this;
  out.text_ = WithContext(context, text_);
  return out;
}

Error Error::fromErrno(int err, std::string text) {
  Error out(KindOfErrno(err), std::move(text));
  out.identity_ = IdentityOfErrno(err);
  return out;
}

Error Error::FromErrno(int err, std::string_view context) {
  return fromErrno(err, WithContext(context, std::strerror(err)));
}

Error Error::FromCode(const std::error_code& code, std::string_view context) {
  std::string text = WithContext(context, code.message());
  // In these two categories the value is taken as an errno number. Other categories are tried
  // through their generic condition next, and a code without one, such as Asio's eof, ends up as
  // kInternal.
  if (code.category() == std::generic_category() || code.category() == std::system_category()) {
    return fromErrno(code.value(), std::move(text));
  }
  if (auto cond = code.default_error_condition(); cond.category() == std::generic_category()) {
    return fromErrno(cond.value(), std::move(text));
  }
  return Error(ErrorKind::kInternal, std::move(text));
}

Error Error::Shared(ErrorKind kind, std::string text, const void* identity) {
  Error out(kind, std::move(text));
  out.identity_ = identity;
  return out;
}

// These constants are built during static initialization, so initializers of globals in other
// source files must not rely on them.
const Error ErrNotExist = Error::Shared(ErrorKind::kNotExist, "file does not exist", &kNotExistId);
const Error ErrExist = Error::Shared(ErrorKind::kExist, "file already exists", &kExistId);
// ErrClosed, ErrUnexpectedEOF and ErrEOF share the kind kClosed, so only Is tells them apart;
// IsKind(kClosed) holds for all three.
const Error ErrClosed =
    Error::Shared(ErrorKind::kClosed, "use of closed network connection", &kClosedId);
// An ETIMEDOUT error from FromErrno shares this kind but not the identity, so test it with
// IsKind(kTimeout).
const Error ErrTimeout = Error::Shared(ErrorKind::kTimeout, "i/o timeout", &kTimeoutId);
const Error ErrUnexpectedEOF =
    Error::Shared(ErrorKind::kClosed, "unexpected EOF", &kUnexpectedEofId);
const Error ErrEOF = Error::Shared(ErrorKind::kClosed, "EOF", &kEofId);

}  // namespace core
