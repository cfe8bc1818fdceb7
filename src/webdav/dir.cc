/*
 * Carries out file operations on one served folder, taking resource paths and returning results or
 * errors that name only those paths. An operation typically applies the skip test, resolves the
 * name lexically, gets the root descriptor from openRoot and then works relative to descriptors
 * opened beneath it. Operations that change a directory entry open the parent directory first and
 * pass just the last element to the system call. The cached root descriptor is the state that
 * calls share; it is guarded by a mutex and handed out as a shared_ptr, so a call in progress
 * keeps its folder even if another call replaces the cache.
 */
#include "webdav/dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <utility>

#include "core/file_util.h"
#include "http_utils/hex.h"
#include "http_utils/os_file.h"
#include "webdav/beneath.h"

namespace webdav {

namespace {

// Only the addresses of these two are used, as a distinct identity for each shared error below;
// their equal values do not matter.
const char kSkipDirId = 0;
const char kCrossDeviceId = 0;

// A descriptor closed at the end of its scope.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  // The source is left with -1, so the descriptor is closed once, by the new owner.
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// A resource path made safe: the path below the root ("" for the root) and its display form.
struct Resolved {
  std::string rel;      // "a/b.txt"
  std::string display;  // "/a/b.txt"

  // The parent's relative path and the last element.
  std::string parent() const {
    auto slash = rel.rfind('/');
    return slash == std::string::npos ? std::string() : rel.substr(0, slash);
  }
  std::string base() const {
    auto slash = rel.rfind('/');
    return slash == std::string::npos ? rel : rel.substr(slash + 1);
  }
};

// The leading "/" makes cleaning absolute, so ".." stops at the root: "sub/../../secret" becomes
// display "/secret" and rel "secret", while "" and "/" give an empty rel. A NUL is refused because
// the system calls would stop reading there and act on a shorter name than the one tested.
std::optional<Resolved> resolve(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return std::nullopt;
  std::string clean = core::CleanPath("/" + std::string(name));
  return Resolved{clean.substr(1), clean};
}

// Builds texts such as "open /a.txt". ENOENT is wrapped so that callers can match ErrNotExist.
// EXDEV is taken to come from the Beneath functions; Rename has to sort out the EXDEV of renameat
// before calling this.
core::Error opError(int err, std::string_view op, std::string_view display) {
  std::string context = std::string(op) + " " + std::string(display);
  if (err == ENOENT) return core::ErrNotExist.Wrap(context);
  if (err == EXDEV) return core::Error(core::ErrorKind::kPermission, context + ": path leads out of the served folder");
  return core::Error::FromErrno(err, context);
}

// Quotes the name as given, since a name that cannot be resolved has no display form.
std::unexpected<core::Error> notExist(std::string_view op, std::string_view name) {
  return std::unexpected(core::ErrNotExist.Wrap(std::string(op) + " " + std::string(name)));
}

std::unexpected<core::Error> invalidRoot(std::string_view op) {
  return std::unexpected(core::Error(core::ErrorKind::kInvalid, std::string(op) + " /: invalid argument"));
}

// Removes the entry base of the directory parent and everything below it, never following a
// symbolic link. A missing entry is success.
int removeTree(int parent, const std::string& base) {
  // Tries a plain unlink first, which also removes a symbolic link itself rather than its target.
  // For a directory Linux answers EISDIR and other systems EPERM, and just these two lead on to
  // the recursive part.
  if (::unlinkat(parent, base.c_str(), 0) == 0 || errno == ENOENT) return 0;
  if (errno != EISDIR && errno != EPERM) return -1;
  // O_NOFOLLOW matters if the entry is swapped for a symbolic link after the unlink attempt: the
  // open then fails instead of descending into the link's target.
  int fd = ::openat(parent, base.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? 0 : -1;
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    ::close(fd);
    return -1;
  }
  int rc = 0;
  while (dirent* entry = ::readdir(d)) {
    std::string child = entry->d_name;
    if (child == "." || child == "..") continue;
    // The child is looked up relative to the open directory, not by path. Each level stays open
    // while deeper ones are emptied, so nesting costs one descriptor per level.
    if (removeTree(::dirfd(d), child) != 0) {
      rc = -1;
      break;
    }
  }
  // closedir may change errno, and the caller builds its error from the value the failed child
  // left.
  int err = errno;
  ::closedir(d);
  if (rc != 0) {
    errno = err;
    return -1;
  }
  if (::unlinkat(parent, base.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) return 0;
  return -1;
}

}  // namespace

const core::Error ErrSkipDir = core::Error::Shared(core::ErrorKind::kNotExist, "skip this directory", &kSkipDirId);
const core::Error ErrCrossDevice =
    core::Error::Shared(core::ErrorKind::kUnavailable, "invalid cross-device link", &kCrossDeviceId);

// An empty dir becomes "." because stat and open fail on an empty path.
Dir::Dir(std::string dir, std::string bin, SkipTest skip)
    : dir_(dir.empty() ? "." : std::move(dir)), bin_(std::move(bin)), skip_(std::move(skip)) {}

// The bin's name is compared exactly and before the skip rules, so it passes even if they list it.
// Without a skip function every name passes.
bool Dir::isSkipFile(std::string_view name) const {
  if (!bin_.empty() && name == bin_) return false;
  return skip_ && skip_(name);
}

// The served folder, kept open while its path still leads to it: one stat per operation instead
// of an open and a close, and a folder replaced while the service runs is the one served (an
// inode number cannot be reused while the descriptor holds it).
core::Result<std::shared_ptr<const core::UniqueFd>> Dir::openRoot() const {
  struct stat st;
  if (::stat(dir_.c_str(), &st) != 0) return std::unexpected(opError(errno, "open", "/"));
  {
    std::lock_guard lock(mu_);
    // Device and inode are compared together, because an inode number is unique only within its
    // device.
    if (root_ && rootDev_ == st.st_dev && rootIno_ == st.st_ino) return root_;
  }
  auto fresh = std::make_shared<const core::UniqueFd>(::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // The fstat overwrites st with the identity of what was really opened, as the path may have been
  // switched since the stat above. Storing the older numbers would tie the cache to the wrong
  // folder.
  if (fresh->Get() < 0 || ::fstat(fresh->Get(), &st) != 0) return std::unexpected(opError(errno, "open", "/"));
  // The open happens outside the lock, so two threads may both get here. The last one stays in the
  // cache, and the other descriptor lives until its caller lets go.
  std::lock_guard lock(mu_);
  root_ = fresh;
  rootDev_ = st.st_dev;
  rootIno_ = st.st_ino;
  return fresh;
}

core::Result<void> Dir::HideFile(std::string_view name) {
  auto r = resolve(name);
  if (!r) return notExist("rename", name);
  std::string base = r->base();
  // The root and names that already start with a dot succeed without touching the disk, which
  // makes hiding twice harmless: "sub" becomes ".sub" and then stays so.
  if (base.empty() || base.front() == '.') return {};
  auto root = openRoot();
  if (!root) return std::unexpected(root.error());
  Fd parent(OpenDirBeneath((*root)->Get(), r->parent()));
  if (parent.get() < 0) return std::unexpected(opError(errno, "rename", r->display));
  if (::renameat(parent.get(), base.c_str(), parent.get(), ("." + base).c_str()) != 0) {
    return std::unexpected(opError(errno, "rename", r->display));
  }
  return {};
}

bool Dir::IsCrossDeviceRenameErr(const core::Error& err) const { return err.Is(ErrCrossDevice); }

core::Result<void> Dir::Mkdir(std::string_view name, unsigned perm) {
  if (isSkipFile(name)) return std::unexpected(ErrSkipDir);
  auto r = resolve(name);
  if (!r) return notExist("mkdir", name);
  auto root = openRoot();
  if (!root) return std::unexpected(root.error());
  // The root has no last element to pass to mkdirat, so the answer for an existing directory is
  // given here.
  if (r->rel.empty()) return std::unexpected(opError(EEXIST, "mkdir", r->display));
  Fd parent(OpenDirBeneath((*root)->Get(), r->parent()));
  // If the parent did not open, mkdirat is not called and errno still holds the reason. It is read
  // before parent goes out of scope and closes its descriptor.
  if (parent.get() < 0 || ::mkdirat(parent.get(), r->base().c_str(), perm) != 0) {
    return std::unexpected(opError(errno, "mkdir", r->display));
  }
  return {};
}

core::Result<std::unique_ptr<http_utils::File>> Dir::OpenFile(std::string_view name, int flags,
                                                              unsigned perm) {
  if (isSkipFile(name)) return std::unexpected(ErrSkipDir);
  auto r = resolve(name);
  if (!r) return notExist("open", name);
  auto root = openRoot();
  if (!root) return std::unexpected(root.error());
  int fd = OpenBeneath((*root)->Get(), r->rel, flags, perm);
  if (fd < 0) return std::unexpected(opError(errno, "open", r->display));
  return std::make_unique<http_utils::OsFile>(fd, r->display);
}

namespace {

// A file written under a temporary name that takes its target's place at Commit. Destroying it
// without a successful Commit deletes the temporary file, so an aborted upload leaves the target
// as it was.
class DirPendingFile : public http_utils::PendingFile {
 public:
  DirPendingFile(Fd parent, std::string temp, std::string target, int fd, std::string display)
      : parent_(std::move(parent)), temp_(std::move(temp)), target_(std::move(target)),
        file_(fd, std::move(display)) {}
  ~DirPendingFile() override {
    // Runs before the members are destroyed, so parent_ is still open here.
    if (!committed_) ::unlinkat(parent_.get(), temp_.c_str(), 0);
  }

  http_utils::File& file() override { return file_; }

  core::Result<void> Commit() override {
    // Closing comes first so that an error reported at close stops the rename and the old target
    // survives. After either failure committed_ stays false and the destructor cleans up.
    if (auto closed = file_.Close(); !closed) return closed;
    if (::renameat(parent_.get(), temp_.c_str(), parent_.get(), target_.c_str()) != 0) {
      return std::unexpected(opError(errno, "rename", "/" + target_));
    }
    committed_ = true;
    return {};
  }

 private:
  Fd parent_;
  std::string temp_, target_;
  http_utils::OsFile file_;
  bool committed_ = false;
};

}  // namespace

core::Result<std::unique_ptr<http_utils::PendingFile>> Dir::CreatePending(std::string_view name, unsigned perm) {
  if (isSkipFile(name)) return std::unexpected(ErrSkipDir);
  auto r = resolve(name);
  if (!r) return notExist("open", name);
  if (r->rel.empty()) return std::unexpected(opError(EISDIR, "open", r->display));
  auto root = openRoot();
  if (!root) return std::unexpected(root.error());
  Fd parent(OpenDirBeneath((*root)->Get(), r->parent()));
  if (parent.get() < 0) return std::unexpected(opError(errno, "open", r->display));
  std::string base = r->base();
  struct stat st;
  bool replacing = ::fstatat(parent.get(), base.c_str(), &st, 0) == 0;
  if (replacing) {
    if (S_ISDIR(st.st_mode)) return std::unexpected(opError(EISDIR, "open", r->display));
    // The new file takes over the permission bits of the one it replaces, and the caller's perm
    // counts only for a new name.
    perm = st.st_mode & 07777;
  }
  // Hidden, unique, and short enough for any name the target may have.
  std::string temp = "." + base.substr(0, 200) + "." + http_utils::RandomHex(8) + ".part";
  // The temporary file sits in the target's own directory, so Commit can replace the target in a
  // single rename. O_EXCL makes a name that already exists an error instead of overwriting that
  // file.
  int fd = ::openat(parent.get(), temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, perm);
  if (fd < 0) return std::unexpected(opError(errno, "open", r->display));
  // openat applies the process mask: with 022 a replaced file of mode 0664 would come out as 0644,
  // and fchmod restores 0664. A new file keeps the masked mode.
  if (replacing && ::fchmod(fd, perm) != 0) {  // the replaced file's mode, whatever the mask
    // No DirPendingFile exists yet to clean up, so this is done by hand, with errno saved from the
    // calls that follow.
    int err = errno;
    ::close(fd);
    ::unlinkat(parent.get(), temp.c_str(), 0);
    return std::unexpected(opError(err, "chmod", r->display));
  }
  return std::make_unique<DirPendingFile>(std::move(parent), std::move(temp), std::move(base), fd, r->display);
}

core::Result<void> Dir::RemoveAll(std::string_view name) {
  if (isSkipFile(name)) return std::unexpected(ErrSkipDir);
  auto r = resolve(name);
  if (!r) return notExist("remove", name);
  if (r->rel.empty()) return invalidRoot("remove");
  auto root = openRoot();
  if (!root) return std::unexpected(root.error());
  Fd parent(OpenDirBeneath((*root)->Get(), r->parent()));
  if (parent.get() < 0) {
    // If the parent is missing the entry is missing too, which counts as success just as it does
    // in removeTree.
    if (errno == ENOENT) return {};
    return std::unexpected(opError(errno, "remove", r->display));
  }
  if (removeTree(parent.get(), r->base()) != 0) return std::unexpected(opError(errno, "remove", r->display));
  return {};
}

core::Result<void> Dir::Rename(std::string_view oldName, std::string_view newName) {
  if (isSkipFile(oldName) || isSkipFile(newName)) return std::unexpected(ErrSkipDir);
  auto from = resolve(oldName);
  auto to = resolve(newName);
  // When both names fail to resolve, the old one is reported.
  if (!from || !to) return notExist("rename", from ? newName : oldName);
  if (from->rel.empty() || to->rel.empty()) return invalidRoot("rename");
  auto root = openRoot();
  if (!root) return std::unexpected(root.error());
  std::string context = from->display + " " + to->display;
  Fd fromParent(OpenDirBeneath((*root)->Get(), from->parent()));
  if (fromParent.get() < 0) return std::unexpected(opError(errno, "rename", context));
  Fd toParent(OpenDirBeneath((*root)->Get(), to->parent()));
  if (toParent.get() < 0) return std::unexpected(opError(errno, "rename", context));
  if (::renameat(fromParent.get(), from->base().c_str(), toParent.get(), to->base().c_str()) != 0) {
    // Here EXDEV means that the two directories lie on different file systems, whereas from
    // OpenDirBeneath it means a path leaving the folder. IsCrossDeviceRenameErr recognises this
    // error, so a caller can tell the two cases apart.
    if (errno == EXDEV) return std::unexpected(ErrCrossDevice.Wrap("rename " + context));
    return std::unexpected(opError(errno, "rename", context));
  }
  return {};
}

namespace {

// A directory's members, each stated relative to the open directory (one fstatat, no path
// lookup from the root). A symbolic link is stated again from the root of the served folder,
// so that it is followed exactly as Stat follows it: only while it stays inside.
class Listing : public http_utils::DirListing {
 public:
  Listing(const Dir& owner, std::shared_ptr<const core::UniqueFd> root, DIR* dir, std::string rel, std::string display)
      : owner_(owner), root_(std::move(root)), dir_(dir), rel_(std::move(rel)), display_(std::move(display)) {}
  ~Listing() override { ::closedir(dir_); }

  core::Result<bool> Next(http_utils::DirEntry& entry) override {
    for (;;) {
      // readdir returns null both at the end and on failure, and only errno tells them apart. It
      // is cleared on each round because the calls made for the previous entry may have set it.
      errno = 0;
      dirent* e = ::readdir(dir_);
      if (e == nullptr) {
        if (errno != 0) return std::unexpected(opError(errno, "readdirent", display_));
        return false;
      }
      std::string_view name(e->d_name);
      if (name == "." || name == ".." || owner_.isSkipFile(name)) continue;
      struct stat st;
      if (::fstatat(::dirfd(dir_), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;  // removed since it was listed
        return fail(entry, name, errno);
      }
      entry.link = S_ISLNK(st.st_mode);
      // For a link st is overwritten with the target's data, so entry.info describes the target
      // while entry.link records that the member is a link. A link that is broken or leads outside
      // is reported through fail.
      if (entry.link && StatBeneath(root_->Get(), rel_ + std::string(name), &st) != 0) return fail(entry, name, errno);
      entry.name.assign(name);
      entry.info = http_utils::InfoFromStat(entry.name, st);
      return true;
    }
  }

 private:
  // Returns true because the entry is still delivered, with the error in its info: one unreadable
  // member does not end the listing.
  bool fail(http_utils::DirEntry& entry, std::string_view name, int err) {
    entry.name.assign(name);
    // Avoids a double slash at the root: "/" and "x" give "/x", "/sub" and "x" give "/sub/x".
    entry.info = std::unexpected(opError(err, "stat", display_ + (display_.ends_with('/') ? "" : "/") + entry.name));
    return true;
  }

  // A plain reference, so the Dir must outlive its listings.
  const Dir& owner_;
  // Keeps the root that the listing started from open, even if openRoot has since switched to a
  // replacement folder.
  std::shared_ptr<const core::UniqueFd> root_;
  DIR* dir_;
  std::string rel_;      // the directory's path below the root with a trailing "/", "" for the root
  std::string display_;
};

}  // namespace

core::Result<std::unique_ptr<http_utils::DirListing>> Dir::ListDir(std::string_view name) {
  if (isSkipFile(name)) return std::unexpected(ErrSkipDir);
  auto r = resolve(name);
  if (!r) return notExist("open", name);
  auto root = openRoot();
  if (!root) return std::unexpected(root.error());
  int fd = OpenBeneath((*root)->Get(), r->rel, O_RDONLY | O_DIRECTORY, 0);
  if (fd < 0) return std::unexpected(opError(errno, "open", r->display));
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    // The descriptor passes to the DIR only when fdopendir succeeds, so on failure it is closed
    // here, after errno has been saved.
    int err = errno;
    ::close(fd);
    return std::unexpected(opError(err, "readdirent", r->display));
  }
  std::string rel = r->rel.empty() ? std::string() : r->rel + "/";
  return std::make_unique<Listing>(*this, std::move(*root), d, std::move(rel), r->display);
}

core::Result<http_utils::FileInfo> Dir::Stat(std::string_view name) {
  auto r = resolve(name);
  if (!r) return notExist("stat", name);
  // Tests the last element after resolving, so "/sub/../.DS_Store" is judged as ".DS_Store". The
  // other operations test the name as they receive it.
  if (isSkipFile(r->base())) return std::unexpected(ErrSkipDir);
  auto root = openRoot();
  if (!root) return std::unexpected(root.error());
  struct stat st;
  if (StatBeneath((*root)->Get(), r->rel, &st) != 0) return std::unexpected(opError(errno, "stat", r->display));
  return http_utils::InfoFromStat(r->base(), st);
}

}  // namespace webdav
