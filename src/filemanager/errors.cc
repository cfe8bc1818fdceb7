/*
 * Defines the error constants that the file manager returns and compares by identity. Each is
 * built once, during static initialisation, by shared(), which passes the same literal as both the
 * identity and the message. A new constant therefore needs a definition here and a matching extern
 * declaration in the header.
 */
#include "filemanager/errors.h"

namespace filemanager {
namespace {

// Each value points at its own identity, so Is() never mixes two values of the same kind.
core::Error shared(core::ErrorKind kind, const char* text) {
  return core::Error::Shared(kind, text, text);
}

}  // namespace

// Several constants have the same kind, so a kind test cannot tell an empty key from an empty
// password; only Is() can.
const core::Error ErrEmptyKey = shared(core::ErrorKind::kInvalid, "empty key");
const core::Error ErrExist = shared(core::ErrorKind::kExist, "the resource already exists");
const core::Error ErrNotExist = shared(core::ErrorKind::kNotExist, "the resource does not exist");
const core::Error ErrEmptyPassword = shared(core::ErrorKind::kInvalid, "password is empty");
const core::Error ErrEmptyUsername = shared(core::ErrorKind::kInvalid, "username is empty");
const core::Error ErrEmptyRequest = shared(core::ErrorKind::kInvalid, "empty request");
const core::Error ErrScopeIsRelative = shared(core::ErrorKind::kInvalid, "scope is a relative path");
const core::Error ErrInvalidDataType = shared(core::ErrorKind::kInvalid, "invalid data type");
const core::Error ErrIsDirectory = shared(core::ErrorKind::kInvalid, "file is directory");
const core::Error ErrInvalidOption = shared(core::ErrorKind::kInvalid, "invalid option");
const core::Error ErrInvalidAuthMethod = shared(core::ErrorKind::kInvalid, "invalid auth method");

}  // namespace filemanager
