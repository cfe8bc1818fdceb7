// COS: the local folder a service exports over NFS, seen as a tree whose root is that folder.
//
// Every path is relative to the root and is resolved one component at a time from an open
// descriptor of the root, symbolic links included: a path that would leave the root, lexically
// or through a link anywhere on the way, is refused with a permission error when the file is
// opened, not only when the path is read. Links that stay inside keep working; an absolute link
// target counts as inside when it names a place under the root folder.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/error.h"
#include "nfs/file_system.h"

namespace service {

class COS : public nfs::FileSystem, public nfs::UnixChange {
 public:
  // The folder must exist and be a directory.
  static core::Result<std::shared_ptr<COS>> Open(const std::string& root);
  ~COS() override;

  // The absolute path of the root folder.
  const std::string& Root() const { return root_; }

  core::Result<nfs::File> OpenFile(const std::string& path, int flags, mode_t perm) override;
  core::Result<nfs::FileInfo> Stat(const std::string& path) override;
  core::Result<nfs::FileInfo> Lstat(const std::string& path) override;
  core::Result<std::vector<nfs::FileInfo>> ReadDir(const std::string& path) override;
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
  nfs::Change* AsChange() override { return this; }

  core::Result<void> Chmod(const std::string& path, mode_t mode) override;
  core::Result<void> Lchown(const std::string& path, uid_t uid, gid_t gid) override;
  core::Result<void> Chown(const std::string& path, uid_t uid, gid_t gid) override;
  core::Result<void> Chtimes(const std::string& path, nfs::TimePoint atime,
                             nfs::TimePoint mtime) override;
  core::Result<void> Mkfifo(const std::string& path, mode_t mode) override;
  // A Unix-domain socket file: bound, then the socket closed; the file stays.
  core::Result<void> Socket(const std::string& path) override;
  core::Result<void> Link(const std::string& existing, const std::string& name) override;

  // Where a path is: the directory that holds it (open) and its name there; "." for the root.
  struct Location {
    nfs::File dir;
    std::string name;
  };
  // Resolves every component but the last, following links; the last too when `followLast`.
  core::Result<Location> Locate(const std::string& path, bool followLast);

 private:
  COS(std::string root, nfs::File rootDir) : root_(std::move(root)), rootDir_(std::move(rootDir)) {}
  core::Result<nfs::File> openDir(const std::string& path);

  std::string root_;
  nfs::File rootDir_;
};

}  // namespace service
