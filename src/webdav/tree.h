// Tree operations over a FileSystem for COPY, MOVE, DELETE and PROPFIND, and the content-hash
// ETag a client may ask for.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "http_utils/file.h"

namespace webdav {

// The HTTP status a tree operation ends with, and the error that caused a failure.
struct Outcome {
  int status = 0;
  std::optional<core::Error> err;
};

constexpr int kInfiniteDepth = -1;

// Copies src to dst: a file with its bytes and permission bits, a directory with its members
// when depth is infinite (members in the order read; the first failure ends the copy). A
// linked folder is copied without descending into it. 201 when dst did not exist, 204 when it
// was replaced (overwrite), 412 when it exists without overwrite, 404 for a missing source, 409
// for a missing parent of dst; 500 "webdav: recursion too deep" past 1000 levels.
Outcome copyFiles(http_utils::FileSystem& fs, std::string_view src, std::string_view dst,
                  bool overwrite, int depth, int recursion);

// Moves src to dst by renaming, or by copy and delete when they lie on different devices (a
// failed copy or delete removes the copy again). 201 for a new dst, 204 for a replaced one or
// when intoBin; 412 when dst exists without overwrite; 403 for other failures.
Outcome moveFiles(http_utils::FileSystem& fs, std::string_view src, std::string_view dst,
                  bool overwrite, bool intoBin);

// Calls visit for name and, for a directory and depth != 0, for its members down to depth
// (kInfiniteDepth: all), in the order read. The member named binName (when not empty) is left
// out, and so are members the skip rules refuse; linked folders are visited but not entered.
// visit gets (name, information or the error that stopped it from being read); ErrSkipDir from
// visit leaves a directory out. Failures below the start are passed to visit and otherwise
// ignored.
using WalkFunc = std::function<core::Result<void>(const std::string& name,
                                                  const core::Result<http_utils::FileInfo>& info)>;
core::Result<void> walkFS(http_utils::FileSystem& fs, int depth, const std::string& name,
                          std::string_view binName, const http_utils::FileInfo& info,
                          const WalkFunc& visit);

// kUnavailable "not implemented": a resource that has no ETag of its own (the caller uses the
// modification-time/size form instead).
extern const core::Error ErrNotImplemented;

// A file's information with the content-hash ETag a client asks for.
struct EtagFileInfo {
  std::string path;
  http_utils::FileInfo info;
  http_utils::FileSystem* fs;

  // The digest of the file's content (or of the byte range rangeHeader names, "bytes=0-3"), in
  // lower-case hexadecimal without quotes, for etagType "md5", "sha1", "sha256" or "sha512".
  // ErrNotImplemented for a directory or another etagType. Reads the file: blocking.
  core::Result<std::string> ETag(std::string_view etagType, std::string_view rangeHeader) const;
};

}  // namespace webdav
