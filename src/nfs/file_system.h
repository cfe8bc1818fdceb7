// The file system an NFS export serves, as the procedures need it. Paths are relative to the
// export's root, components joined with "/"; the root is "" or ".". Implementations keep every
// path inside the root and report operating-system errors with their kinds (a missing file is
// kNotExist, a refusal kPermission).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/unique_fd.h"
#include "fs/root.h"

namespace nfs {

// A path as components relative to the export root; empty = the root.
using Path = std::vector<std::string>;

// What the operating system reports about one file: the last component of its path (the entry
// name in a listing) and its status.
using FileInfo = fs::Entry;

// An open file descriptor, closed with the object.
using File = core::UniqueFd;

// Closes the file now and reports the failure of close(2) (a write error reported late); an
// empty one is fine.
core::Result<void> CloseFile(File& file);

using TimePoint = std::chrono::system_clock::time_point;

// Attribute changes (SETATTR and the modes of new objects).
class Change {
 public:
  virtual ~Change() = default;
  // Permission bits, following symbolic links.
  virtual core::Result<void> Chmod(const std::string& path, mode_t mode) = 0;
  // Owner of the path itself (a final symbolic link is not followed).
  virtual core::Result<void> Lchown(const std::string& path, uid_t uid, gid_t gid) = 0;
  virtual core::Result<void> Chown(const std::string& path, uid_t uid, gid_t gid) = 0;
  virtual core::Result<void> Chtimes(const std::string& path, TimePoint atime,
                                     TimePoint mtime) = 0;
};

// Node operations on top of the attribute changes (MKNOD, LINK). Device nodes are not among
// them: clients are not authenticated and must never create one.
class UnixChange : public Change {
 public:
  virtual core::Result<void> Mkfifo(const std::string& path, mode_t mode) = 0;
  virtual core::Result<void> Socket(const std::string& path) = 0;
  virtual core::Result<void> Link(const std::string& existing, const std::string& name) = 0;
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // Opens with open(2) flags; with O_CREAT, missing parent directories are created (0755).
  virtual core::Result<File> OpenFile(const std::string& path, int flags, mode_t perm) = 0;
  // Examines the path, following symbolic links.
  virtual core::Result<FileInfo> Stat(const std::string& path) = 0;
  // Examines the path itself (a final symbolic link is not followed).
  virtual core::Result<FileInfo> Lstat(const std::string& path) = 0;
  // The entries with the information of each entry itself (links not followed); one entry that
  // cannot be examined fails the listing.
  virtual core::Result<std::vector<FileInfo>> ReadDir(const std::string& path) = 0;
  // Opens the directory for examining its entries by name with fstatat(2) (an entry name holds
  // no "/", so such a call stays inside).
  virtual core::Result<File> OpenDir(const std::string& path) = 0;
  virtual core::Result<void> MkdirAll(const std::string& path, mode_t perm) = 0;
  // Replaces an existing target; creates missing parents of the target.
  virtual core::Result<void> Rename(const std::string& from, const std::string& to) = 0;
  // A file, a symbolic link or an empty directory.
  virtual core::Result<void> Remove(const std::string& path) = 0;
  virtual core::Result<void> Symlink(const std::string& target, const std::string& link) = 0;
  virtual core::Result<std::string> Readlink(const std::string& path) = 0;

  // Whether the file system may be written, and whether it offers symbolic links.
  virtual bool Writable() const = 0;
  virtual bool Symlinks() const = 0;
  // The attribute-change interface, or nullptr.
  virtual Change* AsChange() = 0;
};

// Components joined with "/": the path the file system takes.
std::string JoinPath(const Path& path);

}  // namespace nfs
