/*
 * Carries out file operations below one exported folder, for paths given relative to it. A path is
 * first cleaned and refused if it climbs above the root; root_ then resolves it, either for the
 * whole operation or, through Locate, to an open directory and a name in it, on which a system
 * call acts. Creating a file, making a link text and renaming first make the missing parent
 * folders, since Locate needs the parent to exist. Failures come back as errors that carry the
 * operation and path, and the opened root is the only state the methods share.
 */
#include "nfs/changeos.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "core/file_util.h"
#include "nfs/entry_status.h"

namespace nfs {
namespace {

// Must be called straight after the failed system call, because it reads errno here and another
// call in between could replace it.
core::Error errnoError(std::string_view op, const std::string& path) {
  return core::Error::FromErrno(errno, std::string(op) + " " + path);
}

// The permission kind matters to callers: changing attributes, for example, turns it into the NFS
// status for denied access.
core::Error escapes(const std::string& path) {
  return core::Error(core::ErrorKind::kPermission, path + ": path escapes from the folder");
}

// The cleaned relative path, or nullopt when it leaves the root lexically.
std::optional<std::string> cleanRelative(const std::string& path) {
  // "a/../../x" cleans to "../x" and is refused, while "/../x" cleans to "/x" and becomes "x"
  // below the root. Testing for "../" with its slash lets an ordinary name such as "..x" through.
  // The root, written "/", "." or "", comes out as "".
  std::string clean = core::CleanPath(path);
  if (clean == ".." || clean.starts_with("../")) return std::nullopt;
  if (clean.starts_with("/")) clean.erase(0, 1);
  return clean == "." ? std::string() : clean;
}

// The folder above a cleaned relative path ("" for the root).
std::string parentOf(const std::string& clean) {
  std::string parent = core::ParentOf(clean);
  return parent == "." ? std::string() : parent;
}

// The last component of a path ("" for the root).
std::string baseName(const std::string& path) {
  std::string clean = core::CleanPath(path);
  return clean == "." || clean == "/" ? std::string() : core::BaseName(clean);
}

}  // namespace

core::Result<std::shared_ptr<COS>> COS::Open(const std::string& root) {
  auto opened = fs::Root::Open(root);
  if (!opened) return std::unexpected(opened.error().Wrap(root));
  // The constructor is private, so std::make_shared could not call it.
  return std::shared_ptr<COS>(new COS(std::move(*opened)));
}

COS::~COS() = default;

// The lexical check comes first; links are then judged during resolution by root_. The result
// holds the directory open, so a caller's system call acts in the directory that was resolved even
// if its path is renamed meanwhile.
core::Result<fs::Root::Location> COS::Locate(const std::string& path, bool followLast) {
  auto clean = cleanRelative(path);
  if (!clean) return std::unexpected(escapes(path));
  return root_.Locate(*clean, followLast);
}

core::Result<File> COS::OpenFile(const std::string& path, int flags, mode_t perm) {
  // The parents are made before Locate below, which fails when the folder holding the file is
  // missing. They are made only for O_CREAT, so a plain open leaves the tree as it was.
  if (flags & O_CREAT) {
    auto clean = cleanRelative(path);
    if (!clean) return std::unexpected(escapes(path));
    if (auto r = MkdirAll(parentOf(*clean), 0755); !r) return std::unexpected(r.error());
  }
  // Follows a link in the last place, so opening or creating through a link that stays inside
  // reaches its target. The name that comes back is the resolved one, which is why O_NOFOLLOW does
  // not refuse such links.
  auto loc = Locate(path, true);
  if (!loc) return std::unexpected(loc.error());
  // O_NOFOLLOW: a link put in the place of the checked name is refused, not followed.
  int fd = ::openat(loc->dir.Get(), loc->name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, perm);
  if (fd < 0) return std::unexpected(errnoError("open", path));
  return File(fd);
}

core::Result<FileInfo> COS::Stat(const std::string& path) {
  auto clean = cleanRelative(path);
  if (!clean) return std::unexpected(escapes(path));
  auto st = root_.Stat(*clean);
  if (!st) return std::unexpected(st.error());
  // The name comes from the path asked for, not from a link's target: for a link "l" to "in/f" it
  // is "l", with the attributes of "in/f". For the root it is empty.
  return FileInfo{baseName(path), *st};
}

core::Result<FileInfo> COS::Lstat(const std::string& path) {
  auto clean = cleanRelative(path);
  if (!clean) return std::unexpected(escapes(path));
  auto st = root_.Lstat(*clean);
  if (!st) return std::unexpected(st.error());
  return FileInfo{baseName(path), *st};
}

core::Result<std::vector<FileInfo>> COS::ReadDir(const std::string& path) {
  auto clean = cleanRelative(path);
  if (!clean) return std::unexpected(escapes(path));
  // The names first, then every member examined as a reply's entries are, spread over the
  // blocking pool: in a large folder the examinations are most of the reading.
  auto names = root_.ReadDirKinds(*clean);
  if (!names) return std::unexpected(names.error());
  // The entries are examined relative to this open directory, not by full path.
  auto dir = root_.OpenDir(*clean);
  if (!dir) return std::unexpected(dir.error());
  // The names are shared as const because EntryStatus and the loop below use the same list: index
  // i must mean the same name in both.
  auto listing = std::make_shared<const std::vector<FileInfo>>(std::move(*names));
  EntryStatus status(std::move(*dir), listing, 0, listing->size());
  std::vector<FileInfo> entries;
  entries.reserve(listing->size());
  for (std::size_t i = 0; i < listing->size(); ++i) {
    const std::string& name = (*listing)[i].name;
    // An entry with no status is left out only when it is gone, so the result can be shorter than
    // the list of names: of a, b and c with b just removed, a and c remain. Any other error fails
    // the whole listing, not just the entry.
    if (const struct stat* st = status.Of(i)) {
      entries.push_back(FileInfo{name, *st});
    } else if (int error = status.ErrorOf(i); error != ENOENT) {  // ENOENT: removed since listed
      return std::unexpected(core::Error::FromErrno(error, "lstat " + JoinPath({*clean, name})));
    }
  }
  return entries;
}

core::Result<File> COS::OpenDir(const std::string& path) {
  auto clean = cleanRelative(path);
  if (!clean) return std::unexpected(escapes(path));
  return root_.OpenDir(*clean);
}

// Also called with "", when a new file or link sits directly in the root and has no parent to
// make.
core::Result<void> COS::MkdirAll(const std::string& path, mode_t) {
  auto clean = cleanRelative(path);
  if (!clean) return std::unexpected(escapes(path));
  return root_.MkdirAll(*clean, 0755);
}

core::Result<void> COS::Rename(const std::string& from, const std::string& to) {
  auto cleanTo = cleanRelative(to);
  if (!cleanTo) return std::unexpected(escapes(to));
  // The source is located before the target's parents are made, so a source that leads outside, or
  // whose folder is missing, fails without leaving new folders behind. Neither end is followed
  // when it is a link: the link itself is moved or replaced.
  auto src = Locate(from, false);
  if (!src) return std::unexpected(src.error());
  if (auto r = MkdirAll(parentOf(*cleanTo), 0755); !r) return std::unexpected(r.error());
  auto dst = Locate(to, false);
  if (!dst) return std::unexpected(dst.error());
  if (::renameat(src->dir.Get(), src->name.c_str(), dst->dir.Get(), dst->name.c_str()) != 0) {
    return std::unexpected(errnoError("rename", from));
  }
  return {};
}

core::Result<void> COS::Remove(const std::string& path) {
  auto loc = Locate(path, false);
  if (!loc) return std::unexpected(loc.error());
  // Tries the name as a file and then as a directory, with no need to ask for its type first. A
  // link is removed itself, not its target.
  if (::unlinkat(loc->dir.Get(), loc->name.c_str(), 0) == 0) return {};
  // Kept now because the second call overwrites errno.
  core::Error unlinkError = errnoError("remove", path);
  if (::unlinkat(loc->dir.Get(), loc->name.c_str(), AT_REMOVEDIR) == 0) return {};
  // ENOTDIR only says that the name is no directory, so the first failure is the one worth
  // telling. Otherwise the second is: a folder that still has entries reports that, not that it
  // could not be unlinked as a file.
  if (errno == ENOTDIR) return std::unexpected(unlinkError);
  return std::unexpected(errnoError("remove", path));
}

// With the root at "/srv", a target of "/docs/a" is stored as "/srv/docs/a", and Readlink undoes
// this. A relative target is stored unchecked, even one that leads outside; it is resolving a path
// through the link that is refused. The target need not exist.
core::Result<void> COS::Symlink(const std::string& target, const std::string& link) {
  auto clean = cleanRelative(link);
  if (!clean) return std::unexpected(escapes(link));
  if (auto r = MkdirAll(parentOf(*clean), 0755); !r) return std::unexpected(r.error());
  // "/" first: a target of "/../../etc" stays at the root.
  std::string stored =
      target.starts_with("/") ? core::CleanPath(Root() + core::CleanPath(target)) : target;
  auto loc = Locate(link, false);
  if (!loc) return std::unexpected(loc.error());
  if (::symlinkat(stored.c_str(), loc->dir.Get(), loc->name.c_str()) != 0) {
    return std::unexpected(errnoError("symlink", link));
  }
  return {};
}

core::Result<std::string> COS::Readlink(const std::string& path) {
  auto loc = Locate(path, false);
  if (!loc) return std::unexpected(loc.error());
  char buf[PATH_MAX];
  ssize_t n = ::readlinkat(loc->dir.Get(), loc->name.c_str(), buf, sizeof buf);
  if (n < 0) return std::unexpected(errnoError("readlink", path));
  // readlinkat writes no terminating zero, so the length comes from its result.
  std::string text(buf, static_cast<std::size_t>(n));
  const std::string& root = Root();
  if (text == root) return std::string("/");
  // The slash in the comparison keeps a neighbour such as "/srv2/x" from matching a root of
  // "/srv". The cut leaves that slash in place: "/srv/docs/a" becomes "/docs/a".
  if (text.starts_with(root + "/")) return text.substr(root.size());
  return text;
}

core::Result<void> COS::Chmod(const std::string& path, mode_t mode) {
  auto loc = Locate(path, true);
  if (!loc) return std::unexpected(loc.error());
  // AT_SYMLINK_NOFOLLOW: the name was resolved; a link put in its place is refused.
  if (::fchmodat(loc->dir.Get(), loc->name.c_str(), mode, AT_SYMLINK_NOFOLLOW) != 0) {
    return std::unexpected(errnoError("chmod", path));
  }
  return {};
}

// Changes a link itself, since Locate leaves the last name unresolved. Chown below makes the same
// system call, but has Locate follow the link first, so there the target changes.
core::Result<void> COS::Lchown(const std::string& path, uid_t uid, gid_t gid) {
  auto loc = Locate(path, false);
  if (!loc) return std::unexpected(loc.error());
  if (::fchownat(loc->dir.Get(), loc->name.c_str(), uid, gid, AT_SYMLINK_NOFOLLOW) != 0) {
    return std::unexpected(errnoError("lchown", path));
  }
  return {};
}

core::Result<void> COS::Chown(const std::string& path, uid_t uid, gid_t gid) {
  auto loc = Locate(path, true);
  if (!loc) return std::unexpected(loc.error());
  if (::fchownat(loc->dir.Get(), loc->name.c_str(), uid, gid, AT_SYMLINK_NOFOLLOW) != 0) {
    return std::unexpected(errnoError("chown", path));
  }
  return {};
}

core::Result<void> COS::Chtimes(const std::string& path, TimePoint atime,
                                TimePoint mtime) {
  auto loc = Locate(path, true);
  if (!loc) return std::unexpected(loc.error());
  // utimensat accepts nanoseconds from 0 to 999,999,999 only, so times before the epoch are
  // floored: -1.5 s splits into -1 and -500,000,000, and is corrected to -2 and 500,000,000.
  auto spec = [](TimePoint t) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    struct timespec ts {};
    ts.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
    ts.tv_nsec = static_cast<long>(ns % 1'000'000'000);
    if (ts.tv_nsec < 0) {
      ts.tv_nsec += 1'000'000'000;
      --ts.tv_sec;
    }
    return ts;
  };
  // utimensat takes the access time first, then the modification time.
  struct timespec times[2] = {spec(atime), spec(mtime)};
  if (::utimensat(loc->dir.Get(), loc->name.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
    return std::unexpected(errnoError("chtimes", path));
  }
  return {};
}

// Makes no parents, unlike OpenFile and Symlink: the folder must exist. The mask keeps type bits
// out of the mode, and the process's umask still applies.
core::Result<void> COS::Mkfifo(const std::string& path, mode_t mode) {
  auto loc = Locate(path, false);
  if (!loc) return std::unexpected(loc.error());
  if (::mkfifoat(loc->dir.Get(), loc->name.c_str(), mode & 07777) != 0) {
    return std::unexpected(errnoError("mkfifo", path));
  }
  return {};
}

core::Result<void> COS::Socket(const std::string& path) {
  auto loc = Locate(path, false);
  if (!loc) return std::unexpected(loc.error());
  // bind takes a path: the resolved directory is named through the process's descriptor table,
  // which keeps it short and bound to the directory that was checked.
  std::string where = "/proc/self/fd/" + std::to_string(loc->dir.Get()) + "/" + loc->name;
  struct sockaddr_un addr {};
  addr.sun_family = AF_UNIX;
  // Equality is refused too, because the copy below includes the terminating zero. errno is set by
  // hand so that the error is built like that of a failed call.
  if (where.size() >= sizeof addr.sun_path) {
    errno = ENAMETOOLONG;
    return std::unexpected(errnoError("bind", path));
  }
  std::memcpy(addr.sun_path, where.c_str(), where.size() + 1);
  core::UniqueFd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!sock) return std::unexpected(errnoError("socket", path));
  // It is bind that creates the file, and it fails if the name is already taken.
  if (::bind(sock.Get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    return std::unexpected(errnoError("bind", path));
  }
  return {};
}

core::Result<void> COS::Link(const std::string& existing, const std::string& name) {
  auto from = Locate(existing, false);
  if (!from) return std::unexpected(from.error());
  auto to = Locate(name, false);
  if (!to) return std::unexpected(to.error());
  // With flags of 0 a link is not followed: if `existing` is a symbolic link, the link itself gets
  // the second name.
  if (::linkat(from->dir.Get(), from->name.c_str(), to->dir.Get(), to->name.c_str(), 0) != 0) {
    return std::unexpected(errnoError("link", name));
  }
  return {};
}

}  // namespace nfs
