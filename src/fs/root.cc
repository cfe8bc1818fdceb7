/*
 * Each operation here turns a name into an open folder plus a last element and then acts with an
 * *at() call on that pair. Names go through CleanName first, then to the kernel lookup in
 * fs::platform, and on EXDEV or ENOSYS to the element walk in Root::locate. The private functions
 * report through errno, which must be read before another call can change it; fail turns it into a
 * core::Error. HeldRoot keeps a Root in step with its path, and Replace hands out a Replacement
 * that Commit renames into place.
 */
#include "fs/root.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <optional>
#include <utility>

#include "core/file_util.h"
#include "fs/beneath.h"

namespace fs {

namespace {

// These two are passed by address to core::Error::Shared below. Both hold the same value, but as
// separate objects they have different addresses, so they must not be merged into one.
const char kNotRegularId = 0;
const char kCrossDeviceId = 0;

// More links than this on one path is a loop, as the kernel counts.
constexpr int kMaxLinks = 40;

// A name made safe: its display form, and the path below the root that ends it.
struct Clean {
  std::string shown;                                    // "/a/b.txt"
  // The pointer leads into shown, so it holds only while this Clean lives and shown is unchanged.
  // The + 1 stays within the string because CleanName gives a form that begins with "/".
  const char* rel() const { return shown.c_str() + 1; }  // "a/b.txt", "" for the root
  bool root() const { return shown.size() == 1; }
};

std::optional<Clean> clean(std::string_view name) {
  auto shown = CleanName(name);
  if (!shown) return std::nullopt;
  return Clean{std::move(*shown)};
}

// Whether "/" + name (or name, when rooted) is already what CleanPath makes of it: no empty, "."
// or ".." element and no trailing slash. Most names come so (from a request path), and the check
// costs less than cleaning.
bool isClean(std::string_view name) {
  if (name.starts_with('/')) name.remove_prefix(1);
  if (name.empty()) return true;
  // start may equal the size: for "a/" the first element ends at 1, start becomes 2, and the empty
  // element found there makes the trailing slash unclean. For "a" start becomes 2, past the size
  // of 1, and the name passes.
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    std::string_view element = name.substr(start, end - start);
    if (element.empty() || element == "." || element == "..") return false;
    start = end + 1;
  }
  return true;
}

// EXDEV is taken here as a lookup that left the root. A caller whose EXDEV means something else,
// as Rename's does, has to handle it before it gets here.
core::Error opError(int err, std::string_view op, std::string_view shown) {
  std::string context = std::string(op) + " " + std::string(shown);
  if (err == ENOENT) return core::ErrNotExist.Wrap(context);
  if (err == EXDEV) {
    return core::Error(core::ErrorKind::kPermission, context + ": path leads out of the served folder");
  }
  return core::Error::FromErrno(err, context);
}

std::unexpected<core::Error> fail(int err, std::string_view op, std::string_view shown) {
  return std::unexpected(opError(err, op, shown));
}

std::unexpected<core::Error> notExist(std::string_view op, std::string_view name) {
  return std::unexpected(core::ErrNotExist.Wrap(std::string(op) + " " + std::string(name)));
}

std::unexpected<core::Error> invalidRoot(std::string_view op) {
  return core::Fail(core::ErrorKind::kInvalid, std::string(op) + " /: invalid argument");
}

// Removes the member base of the folder parent and everything below it, never following a
// symbolic link. A missing member is success.
int removeTree(int parent, const std::string& base) {
  // A plain unlink is tried first, so a file or a link costs one call and a link is removed
  // itself, not what it leads to. Only EISDIR or EPERM, the answers for a folder, lead on to the
  // recursion.
  if (::unlinkat(parent, base.c_str(), 0) == 0 || errno == ENOENT) return 0;
  if (errno != EISDIR && errno != EPERM) return -1;
  int fd = ::openat(parent, base.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? 0 : -1;
  DIR* d = ::fdopendir(fd);
  // Once fdopendir succeeds the stream owns fd and closedir closes it; only when it fails must fd
  // be closed here.
  if (d == nullptr) {
    ::close(fd);
    return -1;
  }
  int rc = 0;
  while (dirent* entry = ::readdir(d)) {
    std::string child = entry->d_name;
    if (child == "." || child == "..") continue;
    // Children are removed relative to the open stream's descriptor, not by a path. Each level
    // keeps its folder open while it recurses, so a deep tree costs one descriptor per level.
    if (removeTree(::dirfd(d), child) != 0) {
      rc = -1;
      break;
    }
  }
  // closedir may change errno, so the cause of a failed child is kept across it for the caller.
  int err = errno;
  ::closedir(d);
  if (rc != 0) {
    errno = err;
    return -1;
  }
  if (::unlinkat(parent, base.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) return 0;
  return -1;
}

// Gives two lowercase digits per byte: 8 bytes make 16 digits, and the byte 0x3f becomes "3f". The
// result is empty when more than 16 bytes are asked for or getentropy fails.
std::string randomHex(std::size_t bytes) {
  unsigned char buf[16];
  if (bytes > sizeof buf || ::getentropy(buf, bytes) != 0) bytes = 0;
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < bytes; ++i) {
    out += kDigits[buf[i] >> 4];
    out += kDigits[buf[i] & 15];
  }
  return out;
}

// IsTemporaryName derives the length and ending it looks for from these two, so a change here also
// changes which leftover files RemoveTemporaries recognises.
constexpr std::size_t kTempRandomBytes = 8;
constexpr std::string_view kTempSuffix = ".part";

}  // namespace

std::optional<std::string> CleanName(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return std::nullopt;
  // The empty name counts as clean and becomes "/", the root. The test for NUL has to come before
  // this, since the result is later handed to system calls as a C string, which would end at the
  // NUL.
  if (isClean(name)) return name.starts_with('/') ? std::string(name) : "/" + std::string(name);
  return core::CleanPath("/" + std::string(name));
}

const core::Error ErrNotRegular = core::Error::Shared(core::ErrorKind::kInvalid, "not a regular file", &kNotRegularId);
const core::Error ErrCrossDevice =
    core::Error::Shared(core::ErrorKind::kUnavailable, "invalid cross-device link", &kCrossDeviceId);

// Filled in by Open and then shared as const by the copies of a Root, which is why they need no
// lock. st is the status at opening: its device and inode identify the folder, while its times and
// size are not kept up to date.
struct Root::State {
  core::UniqueFd fd;
  std::string path;
  struct stat st {};
};

core::Result<Root> Root::Open(const std::string& path) {
  char* real = ::realpath(path.empty() ? "." : path.c_str(), nullptr);
  // The error names "/" rather than path, so the folder's place on disk does not show in it.
  if (real == nullptr) return fail(errno, "open", "/");
  auto state = std::make_shared<State>();
  state->path = real;
  std::free(real);
  state->fd.Reset(::open(state->path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!state->fd || ::fstat(state->fd.Get(), &state->st) != 0) return fail(errno, "open", "/");
  return Root(std::move(state));
}

namespace {

// Device and inode are compared together, since an inode number is unique only within one file
// system.
bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

}  // namespace

core::Result<Root> HeldRoot::current(const struct stat& st) const {
  std::lock_guard lock(mu_);
  // Checked under the lock, so when several threads notice the same replacement, the first one
  // opens the folder and the others find root_ already matching st. If the opening fails, root_ is
  // left as it was.
  if (!root_ || !sameFile(root_->Info(), st)) {
    auto fresh = Root::Open(path_);
    if (!fresh) return fresh;
    root_ = std::move(*fresh);
    copies_.Changed();
  }
  return *root_;
}

core::Result<std::shared_ptr<const Root>> HeldRoot::Get() const {
  struct stat st;
  if (::stat(path_.c_str(), &st) != 0) return fail(errno, "open", "/");
  auto load = [this, &st] { return current(st); };
  auto kept = copies_.Get(load);
  // The copy may be older than the folder the path leads to now, so its identity is compared with
  // the status just taken.
  if (kept && !sameFile((*kept)->Info(), st)) {
    // Replaced since this thread took its copy: current opens the new folder and counts the
    // change, so that the next Get takes it.
    if (auto fresh = current(st); !fresh) return std::unexpected(fresh.error());
    kept = copies_.Get(load);
  }
  return kept;
}

int Root::Fd() const { return state_->fd.Get(); }
const std::string& Root::Path() const { return state_->path; }
const struct stat& Root::Info() const { return state_->st; }

// The walk: each element looked at from the open folder above it. A link is read and its
// target put in front of what is left; ".." goes back up the stack of open folders and never
// above the root; an absolute target goes on from the root when it names a place under the
// root's real path. Folders on the way are opened with O_NOFOLLOW, so a link swapped in after it
// was looked at fails (ELOOP) and is looked at again.
int Root::locate(std::string_view rel, bool followLast, core::UniqueFd& dir, std::string& name) const {
  std::deque<std::string> todo;
  for (auto& element : core::PathComponents(rel)) todo.push_back(std::move(element));
  std::vector<core::UniqueFd> stack;
  // A descriptor of its own for the root, because the bottom of the stack may be moved out into
  // dir, and the shared one must stay with the state.
  stack.emplace_back(::openat(Fd(), ".", platform::kSearchFlags));
  if (!stack.back()) return -1;
  const std::string& rootPath = state_->path;
  int links = 0;
  char target[PATH_MAX];
  while (!todo.empty()) {
    std::string element = std::move(todo.front());
    todo.pop_front();
    if (element == "..") {
      // Only the root is left on the stack, so going up would leave it. EXDEV is what the kernel
      // lookup gives for the same case, and opError words both alike.
      if (stack.size() == 1) {
        errno = EXDEV;
        return -1;
      }
      stack.pop_back();
      continue;
    }
    bool last = todo.empty();
    if (last && !followLast) {
      dir = std::move(stack.back());
      name = std::move(element);
      return 0;
    }
    int top = stack.back().Get();
    // Reading the element as a link doubles as the test for one: EINVAL means it exists but is no
    // link, ENOENT that it is missing.
    ssize_t n = ::readlinkat(top, element.c_str(), target, sizeof target);
    if (n >= 0) {
      if (++links > kMaxLinks) {
        errno = ELOOP;
        return -1;
      }
      std::string text(target, static_cast<std::size_t>(n));
      if (text.starts_with('/')) {
        std::string abs = core::CleanPath(text);
        // The "/" after rootPath matters: with the root at /srv/www, /srv/www/img is inside but
        // /srv/www2/img is not. The accepted target is cut to "/img", and the walk starts again
        // from the root with the stack reduced to its first entry.
        if (rootPath != "/" && abs != rootPath && !abs.starts_with(rootPath + "/")) {
          errno = EXDEV;
          return -1;
        }
        text = rootPath == "/" ? abs : abs.substr(rootPath.size());
        stack.resize(1);
      }
      auto more = core::PathComponents(text);
      // The target's elements go before what is left: with "e" still to do, a link to "c/d" leaves
      // c, d, e. A relative target goes on from the link's own folder, which is still on top of
      // the stack.
      todo.insert(todo.begin(), more.begin(), more.end());
      continue;
    }
    // A missing element is not an error yet. As the last one it is returned, so that open can
    // create it; on the way, the openat below fails with ENOENT.
    if (errno != EINVAL && errno != ENOENT) return -1;
    if (last) {
      dir = std::move(stack.back());
      name = std::move(element);
      return 0;
    }
    core::UniqueFd next(::openat(top, element.c_str(), platform::kSearchFlags));
    if (!next) {
      // These repeats count against the same limit as links, so an element that keeps changing
      // cannot hold the walk forever.
      if (errno != ELOOP || ++links > kMaxLinks) return -1;
      todo.push_front(std::move(element));  // became a link since it was read: read it again
      continue;
    }
    stack.push_back(std::move(next));
  }
  // Reached when no element is left to name, as for the root itself or a path whose last link ends
  // in "..". The folder on top is then the place, and "." names it.
  dir = std::move(stack.back());
  name = ".";
  return 0;
}

int Root::open(const char* rel, int flags, unsigned mode) const {
  int fd = platform::OpenBeneath(Fd(), rel, flags, mode);
  // EXDEV is not final here: RESOLVE_BENEATH refuses every absolute link, even one that leads back
  // under the root. The walk decides such cases, and it also serves where openat2 is absent
  // (ENOSYS).
  if (fd >= 0 || (errno != EXDEV && errno != ENOSYS)) return fd;
  core::UniqueFd dir;
  std::string name;
  if (locate(rel, true, dir, name) != 0) return -1;
  // O_NOFOLLOW: the last element was looked at; a link put in its place is refused.
  return ::openat(dir.Get(), name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
}

core::Result<core::UniqueFd> Root::OpenFile(std::string_view name, int flags, unsigned mode,
                                             struct stat* opened) const {
  auto c = clean(name);
  if (!c) return notExist("open", name);
  // Without O_NONBLOCK, opening a named pipe for reading would wait for a writer before the type
  // check below could refuse it.
  if ((flags & O_DIRECTORY) == 0) flags |= O_NONBLOCK;
  core::UniqueFd fd(open(c->rel(), flags, mode));
  if (!fd) return fail(errno, "open", c->shown);
  // With O_DIRECTORY the open itself refuses anything but a folder, so the fstat is saved unless
  // the caller wants the status. The check uses the descriptor, so it speaks of the very file that
  // was opened.
  if ((flags & O_DIRECTORY) == 0 || opened != nullptr) {
    struct stat st;
    if (::fstat(fd.Get(), &st) != 0) return fail(errno, "stat", c->shown);
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return std::unexpected(ErrNotRegular.Wrap("open " + c->shown));
    if (opened != nullptr) *opened = st;
  }
  return fd;
}

core::Result<core::UniqueFd> Root::OpenDir(std::string_view name) const {
  return OpenFile(name, O_RDONLY | O_DIRECTORY);
}

core::Result<struct stat> Root::Stat(std::string_view name) const {
  auto c = clean(name);
  if (!c) return notExist("stat", name);
  struct stat st;
  if (platform::StatBeneath(Fd(), c->rel(), &st) == 0) return st;
  if (errno != EXDEV && errno != ENOSYS) return fail(errno, "stat", c->shown);
  core::UniqueFd dir;
  std::string last;
  // locate has already followed any links, so what stands at last is taken as it is; a link put
  // there since is reported as a link, not followed.
  if (locate(c->rel(), true, dir, last) != 0 || ::fstatat(dir.Get(), last.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return fail(errno, "stat", c->shown);
  }
  return st;
}

core::Result<struct stat> Root::Lstat(std::string_view name) const {
  auto c = clean(name);
  if (!c) return notExist("stat", name);
  auto loc = Locate(c->shown, false);
  if (!loc) return std::unexpected(loc.error());
  struct stat st;
  if (::fstatat(loc->dir.Get(), loc->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail(errno, "stat", c->shown);
  return st;
}

core::Result<Root::Location> Root::Locate(std::string_view name, bool followLast) const {
  auto c = clean(name);
  if (!c) return notExist("open", name);
  Location loc;
  if (!followLast && !c->root()) {
    // The folder above through the kernel's check: one call instead of a walk.
    std::string parent = core::ParentOf(c->shown);
    // For "/a/b.txt" this opens "a" and leaves "b.txt" as the name, which need not exist.
    // O_NOFOLLOW is taken out because the folder above may itself be a link that stays inside.
    int fd = platform::OpenBeneath(Fd(), parent.c_str() + 1, platform::kSearchFlags & ~O_NOFOLLOW, 0);
    if (fd >= 0) {
      loc.dir.Reset(fd);
      loc.name = core::BaseName(c->shown);
      return loc;
    }
    if (errno != EXDEV && errno != ENOSYS) return fail(errno, "open", c->shown);
  }
  if (locate(c->rel(), followLast, loc.dir, loc.name) != 0) return fail(errno, "open", c->shown);
  return loc;
}

core::Result<std::vector<Entry>> Root::ReadDir(std::string_view name) const {
  return readDir(name, false);
}

core::Result<std::vector<Entry>> Root::ReadDirKinds(std::string_view name) const {
  return readDir(name, true);
}

core::Result<std::vector<Entry>> Root::readDir(std::string_view name, bool kindsOnly) const {
  auto fd = OpenDir(name);
  if (!fd) return std::unexpected(fd.error());
  // Used only in error texts; OpenDir has cleaned the name for itself.
  std::string shown = core::CleanPath("/" + std::string(name));
  // The stream takes over the descriptor only on success, so it is released from fd after the
  // check; releasing it earlier would leak it on failure, and not at all would close it twice.
  DIR* d = ::fdopendir(fd->Get());
  if (d == nullptr) return fail(errno, "readdirent", shown);
  (void)fd->Release();
  std::unique_ptr<DIR, int (*)(DIR*)> owned(d, ::closedir);
  std::vector<Entry> out;
  for (;;) {
    // readdir returns null both at the end and on an error, and only errno tells them apart, so it
    // has to be cleared before each call.
    errno = 0;
    dirent* e = ::readdir(d);
    if (e == nullptr) {
      if (errno != 0) return fail(errno, "readdirent", shown);
      return out;
    }
    std::string_view member(e->d_name);
    if (member == "." || member == "..") continue;
    Entry entry;
    entry.name.assign(member);
    if (kindsOnly && e->d_type != DT_UNKNOWN) {
      entry.st.st_mode = DTTOIF(e->d_type);
      out.push_back(std::move(entry));
      continue;
    }
    if (::fstatat(::dirfd(d), e->d_name, &entry.st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // removed since it was listed
      return fail(errno, "lstat", core::JoinPath(shown, entry.name));
    }
    // Trimmed to the type bits, so that an entry looks the same whether its kind came from the
    // listing or from fstatat.
    if (kindsOnly) {
      mode_t kind = entry.st.st_mode & S_IFMT;
      entry.st = {};
      entry.st.st_mode = kind;
    }
    out.push_back(std::move(entry));
  }
}

core::Result<void> Root::Mkdir(std::string_view name, unsigned mode) const {
  auto c = clean(name);
  if (!c) return notExist("mkdir", name);
  if (c->root()) return fail(EEXIST, "mkdir", c->shown);
  auto loc = Locate(c->shown, false);
  if (!loc) return std::unexpected(loc.error());
  if (::mkdirat(loc->dir.Get(), loc->name.c_str(), mode) != 0) return fail(errno, "mkdir", c->shown);
  return {};
}

core::Result<void> Root::MkdirAll(std::string_view name, unsigned mode) const {
  std::string prefix;
  // For "/a/b/c" this makes "/a", "/a/b" and "/a/b/c" in turn. Creating first and looking only on
  // ErrExist means a folder made by someone else in between does no harm. Stat follows links, so a
  // link to a folder inside is accepted as that folder.
  for (const std::string& element : core::PathComponents(core::CleanPath("/" + std::string(name)))) {
    prefix += "/" + element;
    auto made = Mkdir(prefix, mode);
    if (made) continue;
    if (!made.error().Is(core::ErrExist)) return made;
    auto st = Stat(prefix);
    if (!st) return std::unexpected(st.error());
    if (!S_ISDIR(st->st_mode)) return made;
  }
  return {};
}

core::Result<void> Root::Rename(std::string_view from, std::string_view to, bool replace) const {
  auto f = clean(from);
  auto t = clean(to);
  if (!f || !t) return notExist("rename", f ? to : from);
  if (f->root() || t->root()) return invalidRoot("rename");
  std::string context = f->shown + " " + t->shown;
  // Neither last element is followed: a link is renamed itself, and a link at the destination is
  // replaced rather than written through.
  auto src = Locate(f->shown, false);
  if (!src) return std::unexpected(src.error());
  auto dst = Locate(t->shown, false);
  if (!dst) return std::unexpected(dst.error());
  int rc = replace ? ::renameat(src->dir.Get(), src->name.c_str(), dst->dir.Get(),
                                dst->name.c_str())
                   : platform::RenameNoReplace(src->dir.Get(), src->name.c_str(), dst->dir.Get(),
                                               dst->name.c_str());
  if (rc != 0) {
    // Here EXDEV comes from the rename itself and means two file systems. It must be caught before
    // fail, which would report a path leading out of the folder.
    if (errno == EXDEV) return std::unexpected(ErrCrossDevice.Wrap("rename " + context));
    return fail(errno, "rename", context);
  }
  return {};
}

core::Result<void> Root::RemoveAll(std::string_view name) const {
  auto c = clean(name);
  if (!c) return notExist("remove", name);
  if (c->root()) return invalidRoot("remove");
  auto loc = Locate(c->shown, false);
  if (!loc) {
    // A missing folder on the way means the member is missing too, which counts as success like a
    // missing member in removeTree.
    if (loc.error().Is(core::ErrNotExist)) return {};
    return std::unexpected(loc.error());
  }
  if (removeTree(loc->dir.Get(), loc->name) != 0) return fail(errno, "remove", c->shown);
  return {};
}

core::Result<Replacement> Root::Replace(std::string_view name, unsigned mode) const {
  auto c = clean(name);
  if (!c) return notExist("open", name);
  if (c->root()) return fail(EISDIR, "open", c->shown);
  auto loc = Locate(c->shown, false);
  if (!loc) return std::unexpected(loc.error());
  auto st = Stat(c->shown);  // what a link in the target's place leads to, while it stays inside
  // Any failure of Stat, not only a missing file, counts as nothing to replace, and the caller's
  // mode is used.
  bool replacing = st.has_value();
  if (replacing) {
    if (S_ISDIR(st->st_mode)) return fail(EISDIR, "open", c->shown);
    mode = st->st_mode & 07777;
  }
  Replacement r;
  // Opened in the target's own folder, so that the later link and rename stay within one
  // directory. Any failure here, not just lack of support, leads to the named temporary.
  r.fd_.Reset(platform::OpenUnnamed(loc->dir.Get(), mode));
  if (!r.fd_) {
    // Hidden, unique, and short enough for any name the target may have.
    r.temp_ = "." + loc->name.substr(0, 200) + "." + randomHex(kTempRandomBytes) + std::string(kTempSuffix);
    r.fd_.Reset(::openat(loc->dir.Get(), r.temp_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!r.fd_) {
      r.done_ = true;
      return fail(errno, "open", c->shown);
    }
  }
  r.dir_ = std::move(loc->dir);
  r.target_ = std::move(loc->name);
  r.shown_ = c->shown;
  if (replacing && ::fchmod(r.fd_.Get(), mode) != 0) {  // the replaced file's mode, whatever the mask
    return fail(errno, "chmod", c->shown);              // r removes its temporary
  }
  return r;
}

Replacement::~Replacement() {
  // An unnamed file needs no removal, as it vanishes when its descriptor closes. After a failed
  // Commit temp_ is still set and done_ false, so the temporary is removed here.
  if (!done_ && !temp_.empty() && dir_) ::unlinkat(dir_.Get(), temp_.c_str(), 0);
}

core::Result<void> Replacement::Commit(bool replace) {
  // The descriptor is given up before the rename, so a Commit that failed at close or rename
  // cannot be repeated: the second call ends here.
  if (done_ || !fd_) return core::Fail(core::ErrorKind::kClosed, "commit " + shown_ + ": already done");
  if (temp_.empty()) {
    std::string name = "." + target_.substr(0, 200) + "." + randomHex(kTempRandomBytes) + std::string(kTempSuffix);
    // An unnamed file is first linked under a temporary name because linkat cannot replace an
    // existing target, while a rename does so in one step. temp_ is set only after the link
    // succeeds, so the destructor never unlinks a name this object did not create.
    if (platform::LinkUnnamed(fd_.Get(), dir_.Get(), name) != 0) return fail(errno, "link", shown_);
    temp_ = std::move(name);
  }
  int closed = ::close(fd_.Release());
  // Closed before the rename, so that a write error reported only by close keeps the old content
  // in place. EINTR is not treated as such an error.
  if (closed != 0 && errno != EINTR) return fail(errno, "close", shown_);
  int renamed = replace ? ::renameat(dir_.Get(), temp_.c_str(), dir_.Get(), target_.c_str())
                        : platform::RenameNoReplace(dir_.Get(), temp_.c_str(), dir_.Get(), target_.c_str());
  if (renamed != 0) return fail(errno, "rename", shown_);
  done_ = true;
  return {};
}

bool IsTemporaryName(std::string_view name) {
  // "." + at least one character + "." + 16 hex digits + ".part"
  constexpr std::size_t hex = 2 * kTempRandomBytes;
  if (!name.starts_with('.') || !name.ends_with(kTempSuffix)) return false;
  // The shortest match has 1 + 1 + 1 + 16 + 5 = 24 characters, such as ".a.0123456789abcdef.part".
  // This test must come before the subtractions below, which would wrap around on a shorter name.
  if (name.size() < 1 + 1 + 1 + hex + kTempSuffix.size()) return false;
  std::string_view digits = name.substr(name.size() - kTempSuffix.size() - hex, hex);
  if (name[name.size() - kTempSuffix.size() - hex - 1] != '.') return false;
  for (char ch : digits) {
    // Only lowercase digits match, as randomHex writes no others.
    if (!((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'))) return false;
  }
  return true;
}

namespace {

std::size_t removeTemporariesIn(int dirFd, std::chrono::system_clock::time_point before,
                                const std::atomic<bool>* stop, int depth) {
  // Bounds the recursion, since each level holds descriptors open while it goes down. Folders
  // deeper than this are left unsearched.
  if (depth > 256) return 0;
  // Opened anew because the stream will own and close its descriptor, while dirFd stays the
  // caller's; it also gives the listing a read position of its own.
  core::UniqueFd fd(::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return 0;
  DIR* d = ::fdopendir(fd.Get());
  if (d == nullptr) return 0;
  (void)fd.Release();
  std::unique_ptr<DIR, int (*)(DIR*)> owned(d, ::closedir);
  std::size_t removed = 0;
  while (dirent* e = ::readdir(d)) {
    // Tested before each member at every level, so once set, the whole recursion unwinds and the
    // count so far is still returned.
    if (stop != nullptr && stop->load(std::memory_order_relaxed)) break;
    std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    struct stat st;
    // A member that cannot be examined, opened or removed is passed over, and the walk goes on
    // with the next.
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      core::UniqueFd child(::openat(::dirfd(d), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (child) removed += removeTemporariesIn(child.Get(), before, stop, depth + 1);
      continue;
    }
    auto changed = std::chrono::system_clock::from_time_t(st.st_mtime);
    // The age test spares the temporaries of writes still under way, provided the caller picks a
    // time before they last changed.
    if (S_ISREG(st.st_mode) && IsTemporaryName(name) && changed < before &&
        ::unlinkat(::dirfd(d), e->d_name, 0) == 0) {
      ++removed;
    }
  }
  return removed;
}

}  // namespace

std::size_t RemoveTemporaries(const Root& root, std::chrono::system_clock::time_point before,
                              const std::atomic<bool>* stop) {
  return removeTemporariesIn(root.Fd(), before, stop, 0);
}

}  // namespace fs
