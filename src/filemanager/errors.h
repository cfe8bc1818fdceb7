// The error values shared by the whole file manager. Handlers compare against them with
// core::Error::Is (identity, not text) and map them to HTTP statuses in one place.
#pragma once

#include "core/error.h"

namespace filemanager {

extern const core::Error ErrEmptyKey;           // "empty key"
extern const core::Error ErrExist;              // "the resource already exists"
extern const core::Error ErrNotExist;           // "the resource does not exist"
extern const core::Error ErrEmptyPassword;      // "password is empty"
extern const core::Error ErrEmptyUsername;      // "username is empty"
extern const core::Error ErrEmptyRequest;       // "empty request"
extern const core::Error ErrScopeIsRelative;    // "scope is a relative path"
extern const core::Error ErrInvalidDataType;    // "invalid data type"
extern const core::Error ErrIsDirectory;        // "file is directory"
extern const core::Error ErrInvalidOption;      // "invalid option"
extern const core::Error ErrInvalidAuthMethod;  // "invalid auth method"

}  // namespace filemanager
