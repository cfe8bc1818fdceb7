#include "core/error.h"

#include <cerrno>
#include <cstring>

namespace core {
namespace {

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
  out.reserve(context.size() + 2 + text.size());
  out.append(context).append(": ").append(text);
  return out;
}

char kNotExistId, kExistId, kClosedId, kTimeoutId, kUnexpectedEofId, kEofId;

}  // namespace

Error Error::Wrap(std::string_view context) const {
  Error out = *this;
  out.text_ = WithContext(context, text_);
  return out;
}

Error Error::FromErrno(int err, std::string_view context) {
  return Error(KindOfErrno(err), WithContext(context, std::strerror(err)));
}

Error Error::FromCode(const std::error_code& code, std::string_view context) {
  ErrorKind kind = ErrorKind::kInternal;
  if (code.category() == std::generic_category() || code.category() == std::system_category()) {
    kind = KindOfErrno(code.value());
  } else if (auto cond = code.default_error_condition();
             cond.category() == std::generic_category()) {
    kind = KindOfErrno(cond.value());
  }
  return Error(kind, WithContext(context, code.message()));
}

Error Error::Shared(ErrorKind kind, std::string text, const void* identity) {
  Error out(kind, std::move(text));
  out.identity_ = identity;
  return out;
}

const Error ErrNotExist = Error::Shared(ErrorKind::kNotExist, "file does not exist", &kNotExistId);
const Error ErrExist = Error::Shared(ErrorKind::kExist, "file already exists", &kExistId);
const Error ErrClosed =
    Error::Shared(ErrorKind::kClosed, "use of closed network connection", &kClosedId);
const Error ErrTimeout = Error::Shared(ErrorKind::kTimeout, "i/o timeout", &kTimeoutId);
const Error ErrUnexpectedEOF =
    Error::Shared(ErrorKind::kClosed, "unexpected EOF", &kUnexpectedEofId);
const Error ErrEOF = Error::Shared(ErrorKind::kClosed, "EOF", &kEofId);

}  // namespace core
