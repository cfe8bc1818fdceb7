/*
 * Reads, writes and prepares files with POSIX calls, and rewrites slash-separated paths as text
 * without touching the disk. Errors are built by pathError, which puts the operation and path
 * before the errno text. WriteFileAtomic and WriteFile both send their bytes through WriteAll; the
 * first swaps in a new file by rename, the second truncates the target in place. JoinPath and
 * ParentOf rely on CleanPath for the final form of a path.
 */
#include "core/file_util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <random>

namespace core {
namespace {

// The error for a failed system call on path: "op path: strerror".
Error pathError(int err, std::string_view op, std::string_view path) {
  std::string context(op);
  context.append(" ").append(path);
  return Error::FromErrno(err, context);
}

// Owns one descriptor, so an early return releases it. A negative number means nothing is open.
// Copying is deleted because two owners would close the same number twice.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now and reports the result (a failed close may mean lost writes).
  int close() {
    int rc = ::close(fd_);
    // Cleared even when close fails, so the destructor does not close a number that another thread
    // may have been given since.
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

std::string dirOf(std::string_view path) {
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // A slash at index 0 leaves no text before it, so the root needs its own case.
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

}  // namespace

// Recursion climbs until it meets an ancestor that exists, then each level is made as the calls
// return. An ancestor that is a regular file ends it with kExist, even though stat on the deeper
// path failed with ENOTDIR.
Result<void> MkdirAll(const std::string& path, unsigned mode) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return std::unexpected(pathError(EEXIST, "mkdir", path));
  }
  // Create the parent first; trailing slashes do not make a parent.
  std::string_view trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.remove_suffix(1);
  auto slash = trimmed.rfind('/');
  // For "/a/b/" the trimmed text is "/a/b", the slash is at 2 and the parent is "/a". A slash at 0
  // means the parent is the root, which needs no creating.
  if (slash != std::string_view::npos && slash > 0) {
    if (auto r = MkdirAll(std::string(trimmed.substr(0, slash)), mode); !r) return r;
  }
  if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0) {
    // Saved first, because the stat below may overwrite errno.
    int err = errno;
    // Lost a race with another creator, or the path ended in "..": fine when it is a directory.
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return std::unexpected(pathError(err, "mkdir", path));
  }
  return {};
}

Result<std::string> ReadFile(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(pathError(errno, "open", path));
  std::string out;
  struct stat st;
  // The size only reserves memory. The loop runs until read returns 0, so a file that grows or
  // reports size 0 is still read to its end.
  if (::fstat(fd.get(), &st) == 0 && st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(pathError(errno, "read", path));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// The order is write, fsync, close, rename, and a failure stops it there. Syncing before the
// rename keeps the target name from pointing at data that had not reached the disk. The target
// ends up with the new file's permissions, not those of the file it replaces.
Result<void> WriteFileAtomic(const std::string& path, std::string_view data, unsigned mode) {
  static std::atomic<unsigned> counter{0};
  const auto slash = path.rfind('/');
  // The prefix keeps its slash: "/d/port" gives "/d/" and "port". The temporary file stays in the
  // target's directory because rename cannot cross file systems.
  const std::string prefix = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  std::string tmp;
  int raw = -1;
  std::random_device rd;
  // O_EXCL refuses a name already taken, and only that EEXIST leads to another try with a new
  // counter value and random number. After 100 taken names the call gives up with kExist.
  for (int attempt = 0; attempt < 100 && raw < 0; ++attempt) {
    tmp = prefix + "." + base + ".tmp-" + std::to_string(::getpid()) + "-" +
          std::to_string(counter++) + "-" + std::to_string(rd() % 1000000);
    raw = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode));
    if (raw < 0 && errno != EEXIST) return std::unexpected(pathError(errno, "open", tmp));
  }
  if (raw < 0) return std::unexpected(pathError(EEXIST, "open", tmp));
  Fd fd(raw);
  bool renamed = false;
  // Unlinks the temporary file on each return from here on unless the rename succeeded. It holds
  // references, so it sees renamed change, and both variables must be declared before it.
  struct RemoveTmp {
    const std::string& tmp;
    const bool& renamed;
    ~RemoveTmp() {
      if (!renamed) ::unlink(tmp.c_str());
    }
  } removeTmp{tmp, renamed};

  if (auto written = WriteAll(fd.get(), data, tmp); !written) return written;
  if (::fsync(fd.get()) != 0) return std::unexpected(pathError(errno, "sync", tmp));
  if (fd.close() != 0) return std::unexpected(pathError(errno, "close", tmp));
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    return std::unexpected(pathError(errno, "rename", path));
  }
  renamed = true;
  // Make the rename itself durable; some file systems cannot sync a directory, which is harmless.
  if (int dfd = ::open(dirOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

// O_TRUNC empties an existing file but keeps its permissions; mode counts only when the file is
// created.
Result<UniqueFd> OpenTruncated(const std::string& path, unsigned mode) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC,
                     static_cast<mode_t>(mode)));
  if (!fd) return std::unexpected(pathError(errno, "open", path));
  return fd;
}

// write may accept fewer bytes than asked, so off advances by what went out and the rest is
// offered again.
Result<void> WriteAll(int fd, std::string_view data, const std::string& path) {
  for (size_t off = 0; off < data.size();) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(pathError(errno, "write", path));
    }
    off += static_cast<size_t>(n);
  }
  return {};
}

Result<void> WriteFile(const std::string& path, std::string_view data, unsigned mode) {
  auto fd = OpenTruncated(path, mode);
  if (!fd) return std::unexpected(fd.error());
  return WriteAll(fd->Get(), data, path);
}

// Any stat failure gives false, a refused permission included; StatFile tells the reasons apart.
bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

Result<void> StatFile(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(pathError(errno, "stat", path));
  return {};
}

Result<void> LimitMode(const std::string& path, unsigned maxMode) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(pathError(errno, "stat", path));
  }
  // 07777 drops the file-type bits but keeps setuid, setgid and sticky. Mode 0640 under maxMode
  // 0604 has the extra bit 040 and becomes 0600; 0700 under 0755 has none, so chmod is not called.
  unsigned mode = st.st_mode & 07777;
  if ((mode & ~maxMode) == 0) return {};
  if (::chmod(path.c_str(), mode & maxMode) != 0) {
    return std::unexpected(pathError(errno, "chmod", path));
  }
  return {};
}

std::string JoinPath(std::string_view a, std::string_view b) {
  // Checked here because CleanPath turns an empty path into ".".
  if (a.empty() && b.empty()) return "";
  if (a.empty()) return CleanPath(b);
  if (b.empty()) return CleanPath(a);
  std::string joined(a);
  joined.append("/").append(b);
  return CleanPath(joined);
}

std::vector<std::string> PathComponents(std::string_view path) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < path.size()) {
    std::size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view element = path.substr(pos, slash - pos);
    if (!element.empty() && element != ".") out.emplace_back(element);
    pos = slash + 1;
  }
  return out;
}

std::string BaseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  std::size_t slash = path.rfind('/');
  // The size test is for "/", where the text after the slash would be empty.
  if (slash == std::string_view::npos || path.size() == 1) return std::string(path);
  return std::string(path.substr(slash + 1));
}

std::string ParentOf(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  return CleanPath(slash == 0 ? std::string_view("/") : path.substr(0, slash));
}

// One pass: r reads path while out holds the cleaned result so far. For "abc/../../def" out goes
// from "abc" to "", then "..", then "../def".
std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  const size_t n = path.size();
  std::string out;
  out.reserve(n);
  // dotdot: the length of out below which ".." cannot backtrack (leading ".." of a relative path).
  size_t r = 0, dotdot = 0;
  if (rooted) {
    out.push_back('/');
    r = 1;
    dotdot = 1;
  }
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      r += 2;
      if (out.size() > dotdot) {
        // Back up to the previous slash.
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out.append("..");
        // Raises the floor past this "..", so a later ".." is added after it instead of removing
        // it.
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
      for (; r < n && path[r] != '/'; ++r) out.push_back(path[r]);
    }
  }
  if (out.empty()) return ".";
  return out;
}

std::string TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  auto first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return "";
  auto last = s.find_last_not_of(kSpace);
  // For " 8123\n" first is 1 and last is 4, so 4 characters are kept.
  return std::string(s.substr(first, last - first + 1));
}

bool EqualFold(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  // Sizes are compared first because std::equal reads as many characters from b as a holds.
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

}  // namespace core
