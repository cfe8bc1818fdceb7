// File: an open file or directory as content serving and WebDAV see it. FileInfo: what stat
// tells about one.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/unique_fd.h"
#include "fs/root.h"

namespace http_utils {

// What stat tells about a file, under its name.
using FileInfo = fs::Entry;

// An open file. Operations are blocking but short (one read, one write, one stat); not
// thread-safe. The destructor closes a file not yet closed.
class File {
 public:
  virtual ~File() = default;
  // Closes the file; the result tells whether buffered writes reached the disk. Later operations
  // fail with kClosed.
  virtual core::Result<void> Close() = 0;
  // Reads up to buffer.size() bytes at the current offset: how many, or ErrEOF at the end.
  virtual core::Result<std::size_t> Read(std::span<char> buffer) = 0;
  // Writes every byte of data at the current offset.
  virtual core::Result<void> Write(std::string_view data) = 0;
  // Moves the offset (whence SEEK_SET, SEEK_CUR or SEEK_END); returns the new offset.
  virtual core::Result<std::int64_t> Seek(std::int64_t offset, int whence) = 0;
  virtual core::Result<FileInfo> Stat() = 0;
  // The entries of a directory in the order read: up to count of them (continuing where the
  // previous call stopped; ErrEOF once none is left), or, for count <= 0, all that remain.
  virtual core::Result<std::vector<FileInfo>> Readdir(int count) = 0;
  // Gives away the descriptor behind the file, for zero-copy sending (the file is closed then);
  // an empty one when there is none.
  virtual core::UniqueFd TakeFd() { return core::UniqueFd(); }
};

// One member of a directory being listed.
struct DirEntry {
  std::string name;
  bool link = false;            // a symbolic link: info describes what it leads to
  core::Result<FileInfo> info;  // as FileSystem::Stat gives it, or why that failed
};

// The members of one directory, read one at a time.
class DirListing {
 public:
  virtual ~DirListing() = default;
  // Reads the next member into entry: true, or false after the last one; an error when the
  // directory cannot be read further.
  virtual core::Result<bool> Next(DirEntry& entry) = 0;
  // Opens a member Next gave (a regular file or a folder, read-only) as FileSystem::OpenFile
  // would, but from the listing's own directory where it can, without resolving its path again.
  // kUnavailable when the listing opens nothing.
  virtual core::Result<core::UniqueFd> OpenMember(const DirEntry& entry);
};

// A new file written beside a target, which replaces the target only once committed, so that a
// failed or cut write never destroys or mixes the previous content. Dropped uncommitted, it is
// removed.
class PendingFile {
 public:
  virtual ~PendingFile() = default;
  virtual File& file() = 0;
  // Closes the file and renames it over the target.
  virtual core::Result<void> Commit() = 0;
  // Closes the file and gives it the target's name only where nothing has that name yet: else
  // it Is(ErrExist) and the target stays (a create that must not replace).
  virtual core::Result<void> CommitNew() = 0;
};

// Where WebDAV resources live. Names are resource paths in "/" notation, with or without a leading
// "/"; an implementation never reaches outside its own tree whatever the name. Thread-safe.
class FileSystem {
 public:
  virtual ~FileSystem() = default;
  // The recycle-bin path relative to the root; empty when there is no bin.
  virtual std::string Bin() const = 0;
  // Hides the resource (by giving it a name that starts with ".").
  virtual core::Result<void> HideFile(std::string_view name) = 0;
  // True when err is a failed Rename across devices (to be done by copy and delete instead).
  virtual bool IsCrossDeviceRenameErr(const core::Error& err) const = 0;
  // Creates one directory with the permission bits.
  virtual core::Result<void> Mkdir(std::string_view name, unsigned perm) = 0;
  // Opens or creates the file with open(2) flags and permission bits.
  virtual core::Result<std::unique_ptr<File>> OpenFile(std::string_view name, int flags,
                                                       unsigned perm) = 0;
  // A pending replacement of the file name (created with O_EXCL under a unique hidden name
  // ending in ".part", with the mode of the file it replaces, or perm for a new one).
  virtual core::Result<std::unique_ptr<PendingFile>> CreatePending(std::string_view name, unsigned perm) = 0;
  // Removes the file or the whole tree; a missing one is success.
  virtual core::Result<void> RemoveAll(std::string_view name) = 0;
  virtual core::Result<void> Rename(std::string_view oldName, std::string_view newName) = 0;
  // Information about the resource, following symbolic links.
  virtual core::Result<FileInfo> Stat(std::string_view name) = 0;
  // Lists the directory name: its members in the order read, each with the information Stat
  // would give it, without those the skip rules refuse. Cheaper than a Stat per member: members
  // are stated relative to the one open directory.
  virtual core::Result<std::unique_ptr<DirListing>> ListDir(std::string_view name) = 0;
};

}  // namespace http_utils
