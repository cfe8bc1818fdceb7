#include "core/error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <optional>
#include <system_error>

namespace core {
namespace {

TEST(ErrorTest, ErrnoMapping) {
  struct Case {
    int err;
    ErrorKind kind;
    const Error* shared;  // the shared value it Is, or nullptr for none
  };
  const Case cases[] = {
      {ENOENT, ErrorKind::kNotExist, &ErrNotExist},
      {ENOTDIR, ErrorKind::kNotExist, nullptr},  // a file in the way, not a missing one
      {EEXIST, ErrorKind::kExist, &ErrExist},
      {ENOTEMPTY, ErrorKind::kExist, &ErrExist},
      {EACCES, ErrorKind::kPermission, nullptr},
      {EPERM, ErrorKind::kPermission, nullptr},
      {EROFS, ErrorKind::kPermission, nullptr},
      {EINVAL, ErrorKind::kInvalid, nullptr},
      {ETIMEDOUT, ErrorKind::kTimeout, nullptr},
      {ECONNRESET, ErrorKind::kClosed, nullptr},
      {ECANCELED, ErrorKind::kCanceled, nullptr},
      {ECONNREFUSED, ErrorKind::kUnavailable, nullptr},
      {EIO, ErrorKind::kInternal, nullptr},
  };
  const Error* shared[] = {&ErrNotExist, &ErrExist, &ErrClosed, &ErrTimeout, &ErrUnexpectedEOF,
                           &ErrEOF};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    // The errno form, the std::error_code form and a wrapped one map alike.
    const Error forms[] = {Error::FromErrno(c.err, "open /x"),
                           Error::FromCode(std::error_code(c.err, std::generic_category())),
                           Error::FromErrno(c.err).Wrap("outer")};
    for (const Error& e : forms) {
      EXPECT_EQ(e.kind(), c.kind) << e.text();
      for (const Error* s : shared) EXPECT_EQ(e.Is(*s), s == c.shared) << s->text();
    }
  }
  EXPECT_EQ(Error::FromErrno(ENOENT, "open /x").text(), "open /x: No such file or directory");
}

}  // namespace
}  // namespace core
