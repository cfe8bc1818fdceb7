/*
 * Carries out file operations on a folder tree so that no path can lead out of it. Nearly every
 * operation first calls Locate, which walks the path from the root's descriptor and returns an
 * open directory plus one name, then makes a single *at system call on that pair. Going through
 * the open directory keeps the answer valid if directories are renamed meanwhile. OpenFile, Rename
 * and Symlink first run MkdirAll on the parent, since Locate can't walk through a missing
 * directory. The shared state is the root's path and descriptor, which no operation changes.
 */
#include "service/changeos.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <optional>

#include "core/file_util.h"

namespace service {
namespace {

// Directories on the way are opened for lookups only.
constexpr int kSearchFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// More links than this on one path is a loop.
constexpr int kMaxLinks = 40;

// Reads errno, so call it straight after the failed system call, before anything else can
// overwrite the value.
core::Error errnoError(std::string_view op, const std::string& path) {
  return core::Error::FromErrno(errno, std::string(op) + " " + path);
}

core::Error escapes(const std::string& path) {
  return core::Error(core::ErrorKind::kPermission, path + ": path escapes from the folder");
}

// Splits at slashes and drops empty and "." parts, so "a//./b/" gives "a", "b". ".." is kept
// because Locate has to act on it when it comes from a link target. An empty path gives an empty
// list.
std::deque<std::string> components(std::string_view path) {
  std::deque<std::string> out;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view c = path.substr(pos, slash - pos);
    if (!c.empty() && c != ".") out.emplace_back(c);
    pos = slash + 1;
  }
  return out;
}

// The last component of a path ("" for the root).
std::string baseName(const std::string& path) {
  auto parts = components(core::CleanPath(path));
  return parts.empty() ? std::string() : parts.back();
}

// The cleaned relative path, or nullopt when it leaves the root lexically.
std::optional<std::string> cleanRelative(const std::string& path) {
  std::string clean = core::CleanPath(path);
  if (clean == ".." || clean.starts_with("../")) return std::nullopt;
  // A leading slash means the exported root, not the machine's: "/in/f" becomes "in/f". The root
  // itself comes out as "" whether it was given as "/" or ".".
  if (clean.starts_with("/")) clean.erase(0, 1);
  return clean == "." ? std::string() : clean;
}

// Expects output of cleanRelative: "a/b/c.txt" gives "a/b". A name directly in the root gives "",
// for which MkdirAll does nothing and succeeds.
std::string parentOf(const std::string& clean) {
  auto slash = clean.rfind('/');
  return slash == std::string::npos ? std::string() : clean.substr(0, slash);
}

// The name comes from the path asked for, not from where links led: for a link "rel_in" to "in/f",
// Stat reports the name "rel_in" with the attributes of "in/f". The link flag lets Lstat describe
// a link itself; for Stat, Locate has already followed it.
core::Result<nfs::FileInfo> statAt(const COS::Location& loc, const std::string& path) {
  nfs::FileInfo info;
  info.name = baseName(path);
  if (::fstatat(loc.dir.fd(), loc.name.c_str(), &info.st, AT_SYMLINK_NOFOLLOW) != 0) {
    return std::unexpected(errnoError("stat", path));
  }
  return info;
}

}  // namespace

core::Result<std::shared_ptr<COS>> COS::Open(const std::string& root) {
  // Locate compares absolute link targets with root_ as text, so root_ must be absolute and free
  // of links. Resolving it here also lets the open below succeed under O_NOFOLLOW when the folder
  // was given through a link.
  char* real = ::realpath(root.c_str(), nullptr);
  if (real == nullptr) return std::unexpected(errnoError("realpath", root));
  std::string abs(real);
  std::free(real);
  int fd = ::open(abs.c_str(), kSearchFlags);
  if (fd < 0) return std::unexpected(errnoError("open", abs));
  return std::shared_ptr<COS>(new COS(abs, nfs::File(fd)));
}

COS::~COS() = default;

core::Result<COS::Location> COS::Locate(const std::string& path, bool followLast) {
  auto clean = cleanRelative(path);
  if (!clean) return std::unexpected(escapes(path));
  std::deque<std::string> todo = components(*clean);
  std::vector<nfs::File> stack;
  auto pushRoot = [&]() -> core::Result<void> {
    // Opens the root afresh, because the returned Location takes ownership of its descriptor and
    // rootDir_ must stay open for later calls.
    int fd = ::openat(rootDir_.fd(), ".", kSearchFlags);
    if (fd < 0) return std::unexpected(errnoError("open", root_));
    stack.emplace_back(fd);
    return {};
  };
  if (auto r = pushRoot(); !r) return std::unexpected(r.error());
  int links = 0;
  char target[PATH_MAX];
  while (!todo.empty()) {
    std::string name = std::move(todo.front());
    todo.pop_front();
    if (name == "..") {
      // Going up means dropping the top descriptor, so the walk returns to the directory it came
      // through and never asks the system for "..". With only the root left there is nothing above
      // to return to. A link text "in/../../outside" at the root pushes "in", pops it, and is
      // refused at the second "..".
      if (stack.size() == 1) return std::unexpected(escapes(path));
      stack.pop_back();
      continue;
    }
    bool last = todo.empty();
    if (last && !followLast) return Location{std::move(stack.back()), name};
    int top = stack.back().fd();
    ssize_t n = ::readlinkat(top, name.c_str(), target, sizeof target);
    if (n >= 0) {
      if (++links > kMaxLinks) {
        errno = ELOOP;
        return std::unexpected(errnoError("open", path));
      }
      std::string text(target, static_cast<std::size_t>(n));
      if (text.starts_with("/")) {
        // An absolute target stays inside only when it names a place under the root folder.
        std::string abs = core::CleanPath(text);
        // The added slash makes the match end at a component: with a root of /srv/data, a target
        // /srv/data2/x is refused.
        if (abs != root_ && !abs.starts_with(root_ + "/")) return std::unexpected(escapes(path));
        text = abs.substr(root_.size());
        // What is left of an absolute target is counted from the root, so the directories walked
        // so far no longer apply.
        stack.resize(1);
      }
      auto more = components(text);
      todo.insert(todo.begin(), more.begin(), more.end());
      continue;
    }
    // EINVAL means the name exists but is not a link; ENOENT means it is missing. Both go on, and
    // the open below reports a missing directory.
    if (errno != EINVAL && errno != ENOENT) return std::unexpected(errnoError("open", path));
    if (last) return Location{std::move(stack.back()), name};
    // If a link replaces the name after the readlinkat above, O_NOFOLLOW with O_DIRECTORY makes
    // this fail instead of following it.
    int fd = ::openat(top, name.c_str(), kSearchFlags);
    if (fd < 0) return std::unexpected(errnoError("open", path));
    stack.emplace_back(fd);
  }
  // Reached when no name is left over: the path was the root, or a followed link ended at the root
  // or in "..".
  return Location{std::move(stack.back()), "."};
}

core::Result<nfs::File> COS::openDir(const std::string& path) {
  auto loc = Locate(path, true);
  if (!loc) return std::unexpected(loc.error());
  // Locate's descriptors are opened with O_PATH and can't be read from, so listing needs a second,
  // readable open.
  int fd = ::openat(loc->dir.fd(), loc->name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errnoError("open", path));
  return nfs::File(fd);
}

core::Result<nfs::File> COS::OpenFile(const std::string& path, int flags, mode_t perm) {
  if (flags & O_CREAT) {
    auto clean = cleanRelative(path);
    if (!clean) return std::unexpected(escapes(path));
    // Has to come before Locate, which fails at the first missing directory on the way.
    if (auto r = MkdirAll(parentOf(*clean), 0755); !r) return std::unexpected(r.error());
  }
  auto loc = Locate(path, true);
  if (!loc) return std::unexpected(loc.error());
  // O_NOFOLLOW: a link put in the place of the checked name is refused, not followed.
  int fd = ::openat(loc->dir.fd(), loc->name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, perm);
  if (fd < 0) return std::unexpected(errnoError("open", path));
  return nfs::File(fd);
}

core::Result<nfs::FileInfo> COS::Stat(const std::string& path) {
  auto loc = Locate(path, true);
  if (!loc) return std::unexpected(loc.error());
  return statAt(*loc, path);
}

core::Result<nfs::FileInfo> COS::Lstat(const std::string& path) {
  auto loc = Locate(path, false);
  if (!loc) return std::unexpected(loc.error());
  return statAt(*loc, path);
}

core::Result<std::vector<nfs::FileInfo>> COS::ReadDir(const std::string& path) {
  auto dir = openDir(path);
  if (!dir) return std::unexpected(dir.error());
  DIR* d = ::fdopendir(dir->fd());
  if (d == nullptr) return std::unexpected(errnoError("readdir", path));
  // From here the DIR owns the descriptor and closedir closes it. Releasing before fdopendir
  // succeeded would leak it; not releasing would close it twice.
  dir->release();
  std::unique_ptr<DIR, int (*)(DIR*)> owned(d, ::closedir);
  std::vector<nfs::FileInfo> out;
  for (;;) {
    // readdir returns null both at the end and on failure; only a changed errno tells them apart,
    // so it is cleared before each call.
    errno = 0;
    struct dirent* e = ::readdir(d);
    if (e == nullptr) {
      if (errno != 0) return std::unexpected(errnoError("readdir", path));
      break;
    }
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    nfs::FileInfo info;
    info.name = e->d_name;
    if (::fstatat(::dirfd(d), e->d_name, &info.st, AT_SYMLINK_NOFOLLOW) != 0) {
      return std::unexpected(errnoError("lstat", core::JoinPath(path, info.name)));
    }
    out.push_back(std::move(info));
  }
  return out;
}

// Creates one prefix at a time, "a", "a/b", "a/b/c", locating each from the root again so that
// links on the way are followed and checked. Directories already made stay when a later one fails.
core::Result<void> COS::MkdirAll(const std::string& path, mode_t perm) {
  auto clean = cleanRelative(path);
  if (!clean) return std::unexpected(escapes(path));
  std::string prefix;
  for (const auto& c : components(*clean)) {
    prefix = core::JoinPath(prefix, c);
    auto loc = Locate(prefix, true);
    if (!loc) return std::unexpected(loc.error());
    if (::mkdirat(loc->dir.fd(), loc->name.c_str(), 0755) == 0) continue;
    if (errno != EEXIST) return std::unexpected(errnoError("mkdir", prefix));
    // An existing directory is fine; anything else under that name is an error. errno is set again
    // because fstatat may have changed it.
    struct stat st {};
    if (::fstatat(loc->dir.fd(), loc->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISDIR(st.st_mode)) {
      errno = EEXIST;
      return std::unexpected(errnoError("mkdir", prefix));
    }
  }
  return {};
}

core::Result<void> COS::Rename(const std::string& from, const std::string& to) {
  auto cleanTo = cleanRelative(to);
  if (!cleanTo) return std::unexpected(escapes(to));
  // Located before any directory is made, so a source path that is refused leaves the tree as it
  // was. Neither end follows a last link: a link is itself moved or replaced.
  auto src = Locate(from, false);
  if (!src) return std::unexpected(src.error());
  if (auto r = MkdirAll(parentOf(*cleanTo), 0755); !r) return std::unexpected(r.error());
  auto dst = Locate(to, false);
  if (!dst) return std::unexpected(dst.error());
  if (::renameat(src->dir.fd(), src->name.c_str(), dst->dir.fd(), dst->name.c_str()) != 0) {
    return std::unexpected(errnoError("rename", from));
  }
  return {};
}

core::Result<void> COS::Remove(const std::string& path) {
  auto loc = Locate(path, false);
  if (!loc) return std::unexpected(loc.error());
  if (::unlinkat(loc->dir.fd(), loc->name.c_str(), 0) == 0) return {};
  // Saved now because the second attempt overwrites errno. ENOTDIR from that attempt only says the
  // name is no directory, so the first error is the one worth reporting; for a non-empty directory
  // it is the second.
  core::Error unlinkError = errnoError("remove", path);
  if (::unlinkat(loc->dir.fd(), loc->name.c_str(), AT_REMOVEDIR) == 0) return {};
  if (errno == ENOTDIR) return std::unexpected(unlinkError);
  return std::unexpected(errnoError("remove", path));
}

core::Result<void> COS::Symlink(const std::string& target, const std::string& link) {
  auto clean = cleanRelative(link);
  if (!clean) return std::unexpected(escapes(link));
  if (auto r = MkdirAll(parentOf(*clean), 0755); !r) return std::unexpected(r.error());
  // "/" first: a target of "/../../etc" stays at the root.
  std::string stored =
      target.starts_with("/") ? core::CleanPath(root_ + core::CleanPath(target)) : target;
  // A relative target is stored without a check; Locate applies the limits each time the link is
  // followed.
  auto loc = Locate(link, false);
  if (!loc) return std::unexpected(loc.error());
  if (::symlinkat(stored.c_str(), loc->dir.fd(), loc->name.c_str()) != 0) {
    return std::unexpected(errnoError("symlink", link));
  }
  return {};
}

core::Result<std::string> COS::Readlink(const std::string& path) {
  auto loc = Locate(path, false);
  if (!loc) return std::unexpected(loc.error());
  char buf[PATH_MAX];
  ssize_t n = ::readlinkat(loc->dir.fd(), loc->name.c_str(), buf, sizeof buf);
  if (n < 0) return std::unexpected(errnoError("readlink", path));
  std::string text(buf, static_cast<std::size_t>(n));
  // Undoes what Symlink stored: the root's own path reads as "/". Relative texts and absolute ones
  // outside the root come back unchanged.
  if (text == root_) return std::string("/");
  if (text.starts_with(root_ + "/")) return text.substr(root_.size());
  return text;
}

core::Result<void> COS::Chmod(const std::string& path, mode_t mode) {
  auto loc = Locate(path, true);
  if (!loc) return std::unexpected(loc.error());
  // AT_SYMLINK_NOFOLLOW: the name was resolved; a link put in its place is refused.
  if (::fchmodat(loc->dir.fd(), loc->name.c_str(), mode, AT_SYMLINK_NOFOLLOW) != 0) {
    return std::unexpected(errnoError("chmod", path));
  }
  return {};
}

core::Result<void> COS::Lchown(const std::string& path, uid_t uid, gid_t gid) {
  auto loc = Locate(path, false);
  if (!loc) return std::unexpected(loc.error());
  if (::fchownat(loc->dir.fd(), loc->name.c_str(), uid, gid, AT_SYMLINK_NOFOLLOW) != 0) {
    return std::unexpected(errnoError("lchown", path));
  }
  return {};
}

// Differs from Lchown only in letting Locate follow a last link; the system call is the same.
core::Result<void> COS::Chown(const std::string& path, uid_t uid, gid_t gid) {
  auto loc = Locate(path, true);
  if (!loc) return std::unexpected(loc.error());
  if (::fchownat(loc->dir.fd(), loc->name.c_str(), uid, gid, AT_SYMLINK_NOFOLLOW) != 0) {
    return std::unexpected(errnoError("chown", path));
  }
  return {};
}

core::Result<void> COS::Chtimes(const std::string& path, nfs::TimePoint atime,
                                nfs::TimePoint mtime) {
  auto loc = Locate(path, true);
  if (!loc) return std::unexpected(loc.error());
  auto spec = [](nfs::TimePoint t) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    struct timespec ts {};
    ts.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
    ts.tv_nsec = static_cast<long>(ns % 1'000'000'000);
    // Division rounds toward zero, but tv_nsec must not be negative. For 1.5 s before the epoch,
    // -1 s and -500000000 ns become -2 s and +500000000 ns.
    if (ts.tv_nsec < 0) {
      ts.tv_nsec += 1'000'000'000;
      --ts.tv_sec;
    }
    return ts;
  };
  struct timespec times[2] = {spec(atime), spec(mtime)};
  if (::utimensat(loc->dir.fd(), loc->name.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
    return std::unexpected(errnoError("chtimes", path));
  }
  return {};
}

core::Result<void> COS::Mkfifo(const std::string& path, mode_t mode) {
  auto loc = Locate(path, false);
  if (!loc) return std::unexpected(loc.error());
  // The mask keeps permission, set-id and sticky bits and drops any file type bits in `mode`.
  if (::mkfifoat(loc->dir.fd(), loc->name.c_str(), mode & 07777) != 0) {
    return std::unexpected(errnoError("mkfifo", path));
  }
  return {};
}

core::Result<void> COS::Socket(const std::string& path) {
  auto loc = Locate(path, false);
  if (!loc) return std::unexpected(loc.error());
  // bind takes a path: the resolved directory is named through the process's descriptor table,
  // which keeps it short and bound to the directory that was checked.
  std::string where = "/proc/self/fd/" + std::to_string(loc->dir.fd()) + "/" + loc->name;
  struct sockaddr_un addr {};
  addr.sun_family = AF_UNIX;
  // Equality is refused too, since the terminating zero needs a byte. With 108 bytes and the
  // prefix "/proc/self/fd/7/" (16), a name may have up to 91. `loc` must live until bind, because
  // the path names its descriptor.
  if (where.size() >= sizeof addr.sun_path) {
    errno = ENAMETOOLONG;
    return std::unexpected(errnoError("bind", path));
  }
  std::memcpy(addr.sun_path, where.c_str(), where.size() + 1);
  nfs::File sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (sock.fd() < 0) return std::unexpected(errnoError("socket", path));
  if (::bind(sock.fd(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    return std::unexpected(errnoError("bind", path));
  }
  return {};
}

core::Result<void> COS::Link(const std::string& existing, const std::string& name) {
  auto from = Locate(existing, false);
  if (!from) return std::unexpected(from.error());
  auto to = Locate(name, false);
  if (!to) return std::unexpected(to.error());
  // With flags 0 a link given as `existing` is itself hard-linked, not its target. Unlike Rename,
  // this makes no missing parent directories.
  if (::linkat(from->dir.fd(), from->name.c_str(), to->dir.fd(), to->name.c_str(), 0) != 0) {
    return std::unexpected(errnoError("link", name));
  }
  return {};
}

}  // namespace service
