// Tree operations over a FileSystem for COPY, MOVE, DELETE and PROPFIND, and the content-hash
// ETag a client may ask for.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "http_utils/file.h"

namespace webdav {

// The HTTP status a tree operation ends with, and the error that caused a failure.
struct Outcome {
  int status = 0;
  std::optional<core::Error> err;
};

constexpr int kInfiniteDepth = -1;


// Copies src to dst with its dead properties: a file with its bytes and permission bits, a
// directory with its members when depth is infinite (members in the order read; the first failure ends the copy). A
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

// A walk down a tree, one resource at a time, so that its caller can pause between resources
// (a PROPFIND answer is sent while it is walked): first name itself, then, for a directory and
// depth != 0, its members down to depth (kInfiniteDepth: all), depth first, in the order read.
// Members named binName (when not empty) and members the skip rules refuse are left out; linked
// folders are visited but not entered. A member that cannot be stated comes with its error; a
// directory that cannot be listed comes once more, with that error. A directory's members are
// read as they are visited: memory grows with the depth, not with the size of the tree.
class TreeWalk {
 public:
  TreeWalk(http_utils::FileSystem& fs, int depth, std::string name, std::string binName,
           http_utils::FileInfo info);

  // Moves to the next resource; false at the end of the walk.
  bool Next();
  const std::string& name() const { return name_; }
  const core::Result<http_utils::FileInfo>& info() const { return info_; }
  // Whether the current step is about the start: name itself, or its listing failing.
  bool atStart() const { return atStart_; }
  // Leaves the members of the current resource out.
  void SkipDir() { descend_ = false; }
  // Opens the current resource read-only: a member from its folder's open listing, the start by
  // its name.
  core::Result<core::UniqueFd> OpenCurrent();

 private:
  struct Level {
    std::unique_ptr<http_utils::DirListing> listing;
    std::string name;
    int depth;  // the depth left to the members
  };

  http_utils::FileSystem& fs_;
  std::string binName_;
  std::vector<Level> stack_;
  std::string name_;
  core::Result<http_utils::FileInfo> info_;
  int depth_;             // the depth left to the current resource
  bool started_ = false;
  bool atStart_ = true;
  bool descend_ = false;  // list the current resource on the next step
  http_utils::DirEntry entry_;
};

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
