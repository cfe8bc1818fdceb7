// fs: the one road to served files. A Root is a folder held open; every open, stat, listing,
// creation, rename, removal and walk names a path below it and is done by descriptor from it, so
// nothing outside the folder is ever reached, whatever the tree holds or how it changes meanwhile.
//
// Names are paths in "/" notation, with or without a leading "/", cleaned lexically first ("/.."
// stays at the root); a name holding a NUL byte does not exist. Symbolic links are followed
// while they stay inside: every element is resolved from an open descriptor of the folder above
// it (openat2 with RESOLVE_BENEATH on Linux, a walk of single elements opened with O_NOFOLLOW
// elsewhere or where the kernel check is stricter than ours), so a folder swapped for a link to
// the outside between two calls is refused, not followed. An absolute link target counts as
// inside when it names a place under the folder's real path.
//
// Content is read and written only in regular files: opening anything else but a folder (a
// named pipe, a socket, a device) is ErrNotRegular, and the open itself is non-blocking, so that
// no call waits for another process. Every call is a short blocking system call, except the
// tree calls (RemoveAll, RemoveTemporaries) which walk a whole tree: run those off the I/O
// threads.
//
// Errors: a missing element Is(core::ErrNotExist); a path that leads out of the folder is
// kPermission "...: path leads out of the served folder"; ErrNotRegular as above; the rest as
// core::Error::FromErrno maps them. Error texts name the path as given below the root ("open
// /a/b.txt: ..."), never the folder's place on disk.
//
// A Root is a cheap handle (copies share the descriptor) and is safe to use from any number of
// threads at once.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/thread_copies.h"
#include "core/unique_fd.h"

namespace fs {

// "not a regular file": content asked of a named pipe, a socket or a device (kInvalid).
extern const core::Error ErrNotRegular;
// "invalid cross-device link": a rename between two file systems (kUnavailable); a copy and a
// removal are needed instead.
extern const core::Error ErrCrossDevice;

// When a status says its file was last modified, to the nanosecond.
inline const struct timespec& ModTimespec(const struct stat& st) {
#ifdef __APPLE__
  return st.st_mtimespec;
#else
  return st.st_mtim;
#endif
}
// When a status says its file's content, times, mode or extended attributes last changed.
inline const struct timespec& ChangeTimespec(const struct stat& st) {
#ifdef __APPLE__
  return st.st_ctimespec;
#else
  return st.st_ctim;
#endif
}
inline std::chrono::system_clock::time_point TimePoint(const struct timespec& t) {
  using clock = std::chrono::system_clock;
  return clock::time_point(
      std::chrono::duration_cast<clock::duration>(std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec)));
}
inline std::chrono::system_clock::time_point ModTime(const struct stat& st) { return TimePoint(ModTimespec(st)); }
inline std::chrono::system_clock::time_point ChangeTime(const struct stat& st) {
  return TimePoint(ChangeTimespec(st));
}

// A file's name (the last element of its path, or a member's name in a listing) and its status:
// what lstat(2) says of a listed member (a link is not followed), what stat(2) says where a path
// is examined. The one record of a file's information for every server.
struct Entry {
  std::string name;
  struct stat st {};

  bool isDir() const { return S_ISDIR(st.st_mode); }
  std::int64_t size() const { return st.st_size; }
  std::uint32_t mode() const { return st.st_mode; }  // type and permission bits
  std::chrono::system_clock::time_point modTime() const { return ModTime(st); }
};

class Replacement;

// The form a name takes in error texts and below a root: "/" + name, cleaned lexically ("/a/b");
// nullopt for a name holding a NUL byte.
std::optional<std::string> CleanName(std::string_view name);

class Root {
 public:
  // Opens the folder at path (links on the way to it are followed: the folder itself is what
  // is served). A missing folder Is(ErrNotExist).
  static core::Result<Root> Open(const std::string& path);

  // The folder's descriptor, for *at() calls of callers that build on the layer.
  int Fd() const;
  // The folder's real path when it was opened.
  const std::string& Path() const;
  // The device and inode of the folder.
  const struct stat& Info() const;

  // Opens name with open(2) flags and mode (O_CLOEXEC added; O_NONBLOCK added unless
  // O_DIRECTORY is asked). Only a regular file or a folder opens; anything else is
  // ErrNotRegular. With O_CREAT a dangling link inside is created at its target. opened, when
  // given, receives the file's status as opened (saving the caller an fstat).
  core::Result<core::UniqueFd> OpenFile(std::string_view name, int flags, unsigned mode = 0,
                                        struct stat* opened = nullptr) const;
  // Opens the folder name for reading its members or as the base of *at() calls.
  core::Result<core::UniqueFd> OpenDir(std::string_view name) const;
  // stat(2) of name, following links; Lstat does not follow a link at the last element.
  core::Result<struct stat> Stat(std::string_view name) const;
  core::Result<struct stat> Lstat(std::string_view name) const;
  // The members of the folder name in the order read, without "." and "..". A member removed
  // while it is read is left out.
  core::Result<std::vector<Entry>> ReadDir(std::string_view name) const;
  // The members of the folder name as ReadDir reads them, with only their kind: st.st_mode holds
  // the file-type bits (S_IFDIR, S_IFLNK ...) and the rest of st is zero. The kind comes from the
  // listing itself where the file system records it, so that a walk of a large tree costs a call
  // per folder rather than one per member.
  core::Result<std::vector<Entry>> ReadDirKinds(std::string_view name) const;

  // Where name is: the open folder holding its last element, and that element ("." for the
  // root itself). Every element but the last is resolved, links followed; the last too with
  // followLast. Use it to act on the element itself with *at() calls.
  struct Location {
    core::UniqueFd dir;
    std::string name;
  };
  core::Result<Location> Locate(std::string_view name, bool followLast) const;

  // Creates the folder name with mode; an existing one Is(ErrExist).
  core::Result<void> Mkdir(std::string_view name, unsigned mode) const;
  // Creates name and its missing parents with mode; existing folders are fine, a file in the
  // way Is(ErrExist).
  core::Result<void> MkdirAll(std::string_view name, unsigned mode) const;
  // rename(2) of from to to; neither may be the root (kInvalid). Across file systems
  // ErrCrossDevice. Without replace, an existing `to` stays and the rename Is(ErrExist).
  core::Result<void> Rename(std::string_view from, std::string_view to,
                            bool replace = true) const;
  // Removes name and everything below it, never following a link; missing is success. The
  // root itself is kInvalid.
  core::Result<void> RemoveAll(std::string_view name) const;

  // A replacement of the file name, written beside it (see Replacement). A new file gets mode,
  // a replaced one keeps its own. A folder in the way is kInvalid "is a directory".
  core::Result<Replacement> Replace(std::string_view name, unsigned mode) const;

 private:
  struct State;
  explicit Root(std::shared_ptr<const State> state) : state_(std::move(state)) {}
  // errno-style cores of the calls above, rel being a cleaned relative path ("" = the root).
  int open(const char* rel, int flags, unsigned mode) const;
  int locate(std::string_view rel, bool followLast, core::UniqueFd& dir, std::string& name) const;
  core::Result<std::vector<Entry>> readDir(std::string_view name, bool kindsOnly) const;

  std::shared_ptr<const State> state_;
};

// A folder served by its path and kept open while the path still leads to it: a status of the path
// per Get instead of an open and a close, and a folder put in the path's place while the service
// runs is the one served from then on (an inode number cannot be reused while a descriptor holds
// it). Each thread keeps a handle of its own (core::ThreadCopies), so that Gets on many threads
// share no lock and no reference count. Thread-safe.
class HeldRoot {
 public:
  explicit HeldRoot(std::string path) : path_(path.empty() ? "." : std::move(path)) {}

  // The folder the path leads to now; a missing one Is(ErrNotExist) ("open /: ...").
  core::Result<std::shared_ptr<const Root>> Get() const;

 private:
  // The folder last opened, opened again first when the path leads elsewhere now (st).
  core::Result<Root> current(const struct stat& st) const;

  std::string path_;
  mutable std::mutex mu_;
  mutable std::optional<Root> root_;  // guarded by mu_
  mutable core::ThreadCopies<Root> copies_;
};

// A new file written beside a target, which takes the target's place only when committed: a
// failed or cut write never destroys or mixes the previous content. Where the file system
// allows it the file has no name until Commit (O_TMPFILE), so a crash leaves nothing behind;
// elsewhere it is a hidden file named ".<target>.<16 hex digits>.part" created with O_EXCL, which
// the skip rules hide and RemoveTemporaries clears. Dropped uncommitted, it is removed. Not
// thread-safe; blocking.
class Replacement {
 public:
  Replacement(Replacement&&) noexcept = default;
  Replacement& operator=(Replacement&&) noexcept = default;
  ~Replacement();

  // The new file, open for reading and writing.
  int Fd() const { return fd_.Get(); }
  // Names the file and renames it over the target; the descriptor is closed. Without replace,
  // only where nothing has the target's name yet: else it Is(ErrExist) and the target stays.
  core::Result<void> Commit(bool replace = true);

 private:
  friend class Root;
  Replacement() = default;

  core::UniqueFd dir_, fd_;
  std::string temp_;  // the name in dir_, empty while the file has none
  std::string target_, shown_;
  bool done_ = false;
};

// Whether name is one of Replacement's named temporaries.
bool IsTemporaryName(std::string_view name);

// Removes the named temporaries below root last changed before `before` (those of writes that
// a crash or a kill ended), walking the tree without following links. Stops early once *stop is
// set. Returns how many it removed. Blocking: walks the whole tree.
std::size_t RemoveTemporaries(const Root& root, std::chrono::system_clock::time_point before,
                              const std::atomic<bool>* stop = nullptr);

}  // namespace fs
