// COS: the local folder a service exports over NFS, seen as a tree whose root is that folder.
//
// Every path is relative to the root; one that leaves it lexically ("../x") is refused with a
// permission error, and the rest is resolved below the root by descriptor through fs::Root,
// symbolic links included: a path that leads out through a link anywhere on the way is refused
// with a permission error when the file is opened, not only when the path is read. Links that
// stay inside keep working; an absolute link target counts as inside when it names a place under
// the root folder.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/error.h"
#include "fs/root.h"
#include "nfs/file_system.h"

namespace nfs {

class COS : public FileSystem, public UnixChange {
 public:
  // The folder must exist and be a directory.
  static core::Result<std::shared_ptr<COS>> Open(const std::string& root);
  ~COS() override;

  // The absolute path of the root folder.
  const std::string& Root() const { return root_.Path(); }

  core::Result<File> OpenFile(const std::string& path, int flags, mode_t perm) override;
  core::Result<FileInfo> Stat(const std::string& path) override;
  core::Result<FileInfo> Lstat(const std::string& path) override;
  core::Result<std::vector<FileInfo>> ReadDir(const std::string& path) override;
  core::Result<File> OpenDir(const std::string& path) override;
  // Always 0755, whatever is asked.
  core::Result<void> MkdirAll(const std::string& path, mode_t perm) override;
  core::Result<void> Rename(const std::string& from, const std::string& to) override;
  core::Result<void> Remove(const std::string& path) override;
  // An absolute target is stored as the root folder's path joined with the cleaned target, so
  // that it points inside; a relative one unchanged.
  core::Result<void> Symlink(const std::string& target, const std::string& link) override;
  // An absolute text under the root comes back as "/" and its path below the root.
  core::Result<std::string> Readlink(const std::string& path) override;
  bool Writable() const override { return true; }
  bool Symlinks() const override { return true; }
  Change* AsChange() override { return this; }

  core::Result<void> Chmod(const std::string& path, mode_t mode) override;
  core::Result<void> Lchown(const std::string& path, uid_t uid, gid_t gid) override;
  core::Result<void> Chown(const std::string& path, uid_t uid, gid_t gid) override;
  core::Result<void> Chtimes(const std::string& path, TimePoint atime,
                             TimePoint mtime) override;
  core::Result<void> Mkfifo(const std::string& path, mode_t mode) override;
  // A Unix-domain socket file: bound, then the socket closed; the file stays.
  core::Result<void> Socket(const std::string& path) override;
  core::Result<void> Link(const std::string& existing, const std::string& name) override;

  // Where a path is: the directory that holds it (open) and its name there; "." for the root.
  // Resolves every component but the last, following links; the last too when `followLast`.
  core::Result<fs::Root::Location> Locate(const std::string& path, bool followLast);

 private:
  explicit COS(fs::Root root) : root_(std::move(root)) {}

  fs::Root root_;
};

}  // namespace nfs
