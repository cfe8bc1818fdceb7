#include "webdav/dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <utility>
#include <vector>

#include "core/file_util.h"
#include "fs/member_status.h"
#include "http_utils/os_file.h"

namespace webdav {

namespace {

const char kSkipDirId = 0;

// Quotes the name as given, since a name that cannot be resolved has no display form.
std::unexpected<core::Error> notExist(std::string_view op, std::string_view name) {
  return std::unexpected(core::ErrNotExist.Wrap(std::string(op) + " " + std::string(name)));
}

// The name's display form ("/a/b.txt"), or nullopt for a name that cannot be resolved.
std::optional<std::string> shown(std::string_view name) { return fs::CleanName(name); }

}  // namespace

const core::Error ErrSkipDir = core::Error::Shared(core::ErrorKind::kNotExist, "skip this directory", &kSkipDirId);
const core::Error ErrCrossDevice = fs::ErrCrossDevice;

Dir::Dir(std::string dir, std::string bin, SkipTest skip)
    : root_(std::move(dir)), bin_(std::move(bin)), skip_(std::move(skip)) {}

// The bin's name is compared exactly and before the skip rules, so it passes even if they list it.
// Without a skip function every name passes.
bool Dir::isSkipFile(std::string_view name) const {
  if (!bin_.empty() && name == bin_) return false;
  return skip_ && skip_(name);
}

core::Result<void> Dir::HideFile(std::string_view name) {
  auto path = shown(name);
  if (!path) return notExist("rename", name);
  std::string base = core::BaseName(*path);
  if (*path == "/" || base.front() == '.') return {};
  auto root = root_.Get();
  if (!root) return std::unexpected(root.error());
  return (*root)->Rename(*path, core::JoinPath(core::ParentOf(*path), "." + base));
}

bool Dir::IsCrossDeviceRenameErr(const core::Error& err) const { return err.Is(ErrCrossDevice); }

core::Result<void> Dir::Mkdir(std::string_view name, unsigned perm) {
  if (isSkipFile(name)) return std::unexpected(ErrSkipDir);
  auto root = root_.Get();
  if (!root) return std::unexpected(root.error());
  return (*root)->Mkdir(name, perm);
}

core::Result<std::unique_ptr<http_utils::File>> Dir::OpenFile(std::string_view name, int flags,
                                                              unsigned perm) {
  if (isSkipFile(name)) return std::unexpected(ErrSkipDir);
  auto path = shown(name);
  if (!path) return notExist("open", name);
  auto root = root_.Get();
  if (!root) return std::unexpected(root.error());
  struct stat st;
  auto fd = (*root)->OpenFile(*path, flags, perm, &st);
  if (!fd) return std::unexpected(fd.error());
  // A file opened for writing is written next: its status is taken again then.
  bool reading = (flags & O_ACCMODE) == O_RDONLY && (flags & O_TRUNC) == 0;
  return std::make_unique<http_utils::OsFile>(fd->Release(), std::move(*path), reading ? &st : nullptr);
}

namespace {

// The file of a replacement, written through a descriptor of its own (the replacement keeps the
// one it names and renames at commit).
class DirPendingFile : public http_utils::PendingFile {
 public:
  DirPendingFile(fs::Replacement replacement, int fd, std::string display)
      : replacement_(std::move(replacement)), file_(fd, std::move(display)) {}

  http_utils::File& file() override { return file_; }

  core::Result<void> Commit() override { return commit(true); }
  core::Result<void> CommitNew() override { return commit(false); }

 private:
  core::Result<void> commit(bool replace) {
    if (auto closed = file_.Close(); !closed) return closed;
    return replacement_.Commit(replace);
  }

  fs::Replacement replacement_;
  http_utils::OsFile file_;
};

}  // namespace

core::Result<std::unique_ptr<http_utils::PendingFile>> Dir::CreatePending(std::string_view name, unsigned perm) {
  if (isSkipFile(name)) return std::unexpected(ErrSkipDir);
  auto path = shown(name);
  if (!path) return notExist("open", name);
  auto root = root_.Get();
  if (!root) return std::unexpected(root.error());
  auto replacement = (*root)->Replace(*path, perm);
  if (!replacement) return std::unexpected(replacement.error());
  int fd = ::fcntl(replacement->Fd(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(core::Error::FromErrno(errno, "open " + *path));
  return std::make_unique<DirPendingFile>(std::move(*replacement), fd, *path);
}

core::Result<void> Dir::RemoveAll(std::string_view name) {
  if (isSkipFile(name)) return std::unexpected(ErrSkipDir);
  auto root = root_.Get();
  if (!root) return std::unexpected(root.error());
  return (*root)->RemoveAll(name);
}

core::Result<void> Dir::Rename(std::string_view oldName, std::string_view newName) {
  if (isSkipFile(oldName) || isSkipFile(newName)) return std::unexpected(ErrSkipDir);
  auto root = root_.Get();
  if (!root) return std::unexpected(root.error());
  return (*root)->Rename(oldName, newName);
}

namespace {

// Members are read a batch at a time, and a batch's members have their status taken together
// (fs::MemberStatus: a large batch on two threads, the listing's and one of the blocking pool).
constexpr std::size_t kBatch = 256;
constexpr std::size_t kBatchHelpers = 1;

// A directory's members, each stated relative to the open directory (one fstatat, no path
// lookup from the root). A symbolic link is stated again from the root of the served folder,
// so that it is followed exactly as Stat follows it: only while it stays inside.
class Listing : public http_utils::DirListing {
 public:
  Listing(const Dir& owner, fs::Root root, DIR* dir, std::string display)
      : owner_(owner), root_(std::move(root)), dir_(dir), display_(std::move(display)) {}
  ~Listing() override { ::closedir(dir_); }

  core::Result<bool> Next(http_utils::DirEntry& entry) override {
    for (;;) {
      if (taken_ == names_.size()) {
        if (readErr_ != 0) return std::unexpected(core::Error::FromErrno(readErr_, "readdirent " + display_));
        if (ended_) return false;
        readBatch();
        continue;
      }
      std::size_t k = taken_++;
      int err = status_->ErrorOf(k);
      if (err == ENOENT) continue;  // removed since it was listed
      entry.name = std::move(names_[k]);
      if (err != 0) {
        entry.info = std::unexpected(core::Error::FromErrno(err, "stat " + core::JoinPath(display_, entry.name)));
        return true;
      }
      struct stat st = *status_->Of(k);
      entry.link = S_ISLNK(st.st_mode);
      if (entry.link) {
        auto target = root_.Stat(core::JoinPath(display_, entry.name));
        if (!target) {
          entry.info = std::unexpected(target.error());
          return true;
        }
        st = *target;
      }
      entry.info = http_utils::FileInfo{entry.name, st};
      return true;
    }
  }

  core::Result<core::UniqueFd> OpenMember(const http_utils::DirEntry& entry) override {
    std::string path = core::JoinPath(display_, entry.name);
    // A link is followed as Stat follows it: only while it stays inside.
    if (entry.link) return root_.OpenFile(path, O_RDONLY);
    if (!entry.info || !(S_ISREG(entry.info->mode()) || entry.info->isDir())) {
      return std::unexpected(fs::ErrNotRegular.Wrap("open " + path));
    }
    core::UniqueFd fd(::openat(::dirfd(dir_), entry.name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return std::unexpected(core::Error::FromErrno(errno, "open " + path));
    return fd;
  }

 private:
  // Reads the next names into a new batch and takes their status.
  void readBatch() {
    names_.clear();
    taken_ = 0;
    while (names_.size() < kBatch) {
      errno = 0;
      dirent* e = ::readdir(dir_);
      if (e == nullptr) {
        readErr_ = errno;
        ended_ = true;
        break;
      }
      std::string_view name(e->d_name);
      if (name == "." || name == ".." || owner_.isSkipFile(name)) continue;
      names_.emplace_back(name);
    }
    status_.emplace(::dirfd(dir_), names_.size(), [this](std::size_t k) { return names_[k].c_str(); },
                    kBatchHelpers);
  }

  const Dir& owner_;
  fs::Root root_;
  DIR* dir_;
  std::string display_;
  std::vector<std::string> names_;          // the batch read last
  std::optional<fs::MemberStatus> status_;  // of names_
  std::size_t taken_ = 0;                   // members of the batch given out
  int readErr_ = 0;               // errno of a failed read, reported after the batch
  bool ended_ = false;
};

}  // namespace

core::Result<std::unique_ptr<http_utils::DirListing>> Dir::ListDir(std::string_view name) {
  if (isSkipFile(name)) return std::unexpected(ErrSkipDir);
  auto path = shown(name);
  if (!path) return notExist("open", name);
  auto root = root_.Get();
  if (!root) return std::unexpected(root.error());
  auto fd = (*root)->OpenDir(*path);
  if (!fd) return std::unexpected(fd.error());
  DIR* d = ::fdopendir(fd->Get());
  if (d == nullptr) return std::unexpected(core::Error::FromErrno(errno, "readdirent " + *path));
  (void)fd->Release();
  return std::make_unique<Listing>(*this, **root, d, *path);
}

core::Result<http_utils::FileInfo> Dir::Stat(std::string_view name) {
  auto path = shown(name);
  if (!path) return notExist("stat", name);
  std::string base = *path == "/" ? std::string() : core::BaseName(*path);
  if (isSkipFile(base)) return std::unexpected(ErrSkipDir);
  auto root = root_.Get();
  if (!root) return std::unexpected(root.error());
  auto st = (*root)->Stat(*path);
  if (!st) return std::unexpected(st.error());
  return http_utils::FileInfo{base, *st};
}

}  // namespace webdav
