// Dir: the FileSystem of one served folder on the local disk, with the skip-file rules, a
// recycle bin exempt from them, hiding by a leading dot and recognition of cross-device renames.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"
#include "fs/root.h"
#include "http_utils/file.h"

namespace webdav {

// "skip this directory": a name the skip rules refuse; also what a walk's visitor returns to
// leave a directory out.
extern const core::Error ErrSkipDir;

// Whether a failed file-system call found no resource at the path: a missing file, or a path
// that goes through a file as if it were a folder (ENOTDIR); not a name the skip rules refuse.
// Every status choice of the handler asks this.
inline bool IsMissing(const core::Error& err) {
  return err.IsKind(core::ErrorKind::kNotExist) && !err.Is(ErrSkipDir);
}

// A rename that would cross devices (a copy and delete is needed).
extern const core::Error ErrCrossDevice;

// Whether the skip-file table refuses a name (a single name or a resource path).
using SkipTest = std::function<bool(std::string_view name)>;

// Every name resolves below dir through fs::Root: ".." is resolved lexically before use, a NUL
// byte makes a name unresolvable, and symbolic links are followed only while they stay inside
// the folder (checked element by element from open descriptors at open time, so a link swapped
// in between cannot lead out). Only regular files and folders open: a named pipe, a socket or a
// device is fs::ErrNotRegular. PUT-style replacements are fs::Replacement. Thread-safe.
//
// The skip test applies to the name as given for Mkdir, OpenFile, RemoveAll, Rename and ListDir,
// and to the last element for Stat and for each member ListDir reads; the bin's own name is never skipped. A refused name gives
// ErrSkipDir; an unresolvable one ErrNotExist; the root given to RemoveAll or Rename kInvalid
// "invalid argument"; a path leading out of the folder kPermission. Error texts name resource
// paths, never the folder's place on disk.
class Dir : public http_utils::FileSystem {
 public:
  // dir: the served folder ("" = the current directory); bin: the recycle bin's name relative to
  // it ("" = none); skip: the skip rules (empty = none).
  Dir(std::string dir, std::string bin, SkipTest skip);

  std::string Bin() const override { return bin_; }
  core::Result<void> HideFile(std::string_view name) override;
  bool IsCrossDeviceRenameErr(const core::Error& err) const override;
  core::Result<void> Mkdir(std::string_view name, unsigned perm) override;
  core::Result<std::unique_ptr<http_utils::File>> OpenFile(std::string_view name, int flags,
                                                           unsigned perm) override;
  core::Result<std::unique_ptr<http_utils::PendingFile>> CreatePending(std::string_view name,
                                                                     unsigned perm) override;
  core::Result<void> RemoveAll(std::string_view name) override;
  core::Result<void> Rename(std::string_view oldName, std::string_view newName) override;
  core::Result<http_utils::FileInfo> Stat(std::string_view name) override;
  core::Result<std::unique_ptr<http_utils::DirListing>> ListDir(std::string_view name) override;

  // Whether the skip rules refuse name (never the bin's own name).
  bool isSkipFile(std::string_view name) const;

 private:
  fs::HeldRoot root_;  // the served folder
  std::string bin_;
  SkipTest skip_;
};

}  // namespace webdav
