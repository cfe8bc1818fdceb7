// Small file and path helpers shared by every module.
//
// File operations report operating-system errors through Error::FromErrno with the operation and
// path as context ("open /x: No such file or directory"): a missing file Is(ErrNotExist), an
// existing one in the way Is(ErrExist). Modes are passed to the system as given, so the process
// file-creation mask applies. All functions are thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/unique_fd.h"

namespace core {

// Creates path and every missing parent with mode. An existing directory is success; an existing
// non-directory anywhere on the way is kExist.
Result<void> MkdirAll(const std::string& path, unsigned mode);

// The whole content of the file.
Result<std::string> ReadFile(const std::string& path);

// Replaces the file at path with data: written to a temporary file in the same directory, synced,
// then renamed over the target, so a crash leaves either the old or the new content, never a part.
// A new file gets mode; the temporary file is removed on failure.
Result<void> WriteFileAtomic(const std::string& path, std::string_view data, unsigned mode);

// Opens path for writing, created with mode when absent, truncated to nothing.
Result<UniqueFd> OpenTruncated(const std::string& path, unsigned mode);

// Writes all of data to fd (path names it in errors: "write PATH: ...").
Result<void> WriteAll(int fd, std::string_view data, const std::string& path);

// Replaces the content of the file at path in place (OpenTruncated, then WriteAll); unlike
// WriteFileAtomic a failure may leave part of the data.
Result<void> WriteFile(const std::string& path, std::string_view data, unsigned mode);

// Whether path names something stat(2) can reach (symbolic links are followed).
bool Exists(const std::string& path);

// stat(2) of path, for its error only: ErrNotExist when absent, other errors as they come.
Result<void> StatFile(const std::string& path);

// Clears the permission bits of path (followed when a link) that maxMode does not hold, so
// that its mode is at most maxMode; never sets a bit. A missing path is success.
Result<void> LimitMode(const std::string& path, unsigned maxMode);

// a and b joined with one slash and cleaned; empty parts are skipped, both empty gives "".
std::string JoinPath(std::string_view a, std::string_view b);

// The shortest equivalent slash-separated path, by lexical rules: repeated slashes become one,
// "." elements go, ".." removes the element before it (and is dropped right after the root), the
// trailing slash goes (except for "/"). An empty result is ".".
std::string CleanPath(std::string_view path);

// The elements of path between its slashes, without empty ones and "." ("a//./b/" gives "a",
// "b"); ".." elements are kept for the caller to resolve.
std::vector<std::string> PathComponents(std::string_view path);

// The last element of path, trailing slashes ignored: "c" for "/a/b/c/", "/" for "/", "" for "".
std::string BaseName(std::string_view path);

// The folder holding the last element of path, cleaned: "/a/b" for "/a/b/c" and "/a/b/c/", "/"
// for "/x" and "/", "." for a relative path of one element.
std::string ParentOf(std::string_view path);

// s without leading and trailing ASCII white space (space, \t, \n, \v, \f, \r).
std::string TrimSpace(std::string_view s);

// ASCII case-insensitive equality (header names, tokens, host names, tunnel member names).
bool EqualFold(std::string_view a, std::string_view b);

}  // namespace core
