/*
 * Implements File over a POSIX descriptor that the object owns. Three members carry the state: fd_
 * is -1 once closed or given away, dir_ is a directory stream opened by the first Readdir, and
 * opened_ is a status that spares Stat a system call until the first Write. Failures go through
 * fail(), which adds the operation and name.
 */
#include "http_utils/os_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace http_utils {

core::Result<core::UniqueFd> DirListing::OpenMember(const DirEntry&) {
  return core::Fail(core::ErrorKind::kUnavailable, "open member: not supported by this listing");
}

OsFile::OsFile(int fd, std::string name, const struct stat* opened) : fd_(fd), name_(std::move(name)) {
  if (opened != nullptr) opened_ = *opened;
}

OsFile::~OsFile() { (void)Close(); }

// Takes errno by value, because building the context string could change it.
core::Error OsFile::fail(int err, std::string_view op) const {
  std::string context = std::string(op) + " " + name_;
  if (err == ENOENT) return core::ErrNotExist.Wrap(context);
  return core::Error::FromErrno(err, context);
}

core::Result<void> OsFile::Close() {
  if (fd_ < 0) return std::unexpected(core::Error(core::ErrorKind::kClosed, "close " + name_ + ": file already closed"));
  int rc;
  if (dir_ != nullptr) {
    ::closedir(dir_);
    dir_ = nullptr;
  }
  rc = ::close(fd_);
  // Cleared even when close fails: Linux has released the number by then, and a second close could
  // hit a file opened since.
  fd_ = -1;
  if (rc != 0 && errno != EINTR) return std::unexpected(fail(errno, "close"));
  return {};
}

core::UniqueFd OsFile::TakeFd() {
  if (dir_ != nullptr) {  // a directory stream holds a duplicate: the caller gets the original
    ::closedir(dir_);
    dir_ = nullptr;
  }
  return core::UniqueFd(std::exchange(fd_, -1));
}

core::Result<std::size_t> OsFile::Read(std::span<char> buffer) {
  // A read of no bytes returns 0, which would pass for the end of the file below.
  if (buffer.empty()) return std::size_t{0};
  for (;;) {
    ssize_t n = ::read(fd_, buffer.data(), buffer.size());
    if (n > 0) return static_cast<std::size_t>(n);
    if (n == 0) return std::unexpected(core::ErrEOF);
    if (errno != EINTR) return std::unexpected(fail(errno, "read"));
  }
}

core::Result<void> OsFile::Write(std::string_view data) {
  // Dropped before writing, as even a write that fails halfway changes size and times.
  opened_.reset();
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(fail(errno, "write"));
    }
    // A write may be short: after 4 of 10 bytes the loop goes on with the other 6.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

core::Result<std::int64_t> OsFile::Seek(std::int64_t offset, int whence) {
  off_t pos = ::lseek(fd_, static_cast<off_t>(offset), whence);
  if (pos < 0) return std::unexpected(fail(errno, "seek"));
  return static_cast<std::int64_t>(pos);
}

core::Result<FileInfo> OsFile::Stat() {
  struct stat st;
  if (opened_) {
    st = *opened_;
  } else if (::fstat(fd_, &st) != 0) {
    return std::unexpected(fail(errno, "stat"));
  }
  // Reduces the path to its last part: "/a/b/" gives "b", while "/" stays as it is.
  std::string_view base(name_);
  while (base.size() > 1 && base.back() == '/') base.remove_suffix(1);
  if (auto slash = base.rfind('/'); slash != std::string_view::npos && base.size() > 1) {
    base.remove_prefix(slash + 1);
  }
  return FileInfo{std::string(base), st};
}

core::Result<std::vector<FileInfo>> OsFile::Readdir(int count) {
  if (dir_ == nullptr) {
    // The stream takes over its descriptor and closes it, so it gets a duplicate and fd_ stays
    // usable.
    int dup = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
    if (dup < 0) return std::unexpected(fail(errno, "readdirent"));
    dir_ = ::fdopendir(dup);
    if (dir_ == nullptr) {
      int err = errno;
      ::close(dup);
      return std::unexpected(fail(err, "readdirent"));
    }
  }
  std::vector<FileInfo> out;
  while (count <= 0 || out.size() < static_cast<std::size_t>(count)) {
    // A null from readdir means end or error, and only errno tells which.
    errno = 0;
    dirent* entry = ::readdir(dir_);
    if (entry == nullptr) {
      if (errno != 0) return std::unexpected(fail(errno, "readdirent"));
      break;
    }
    std::string_view entryName(entry->d_name);
    if (entryName == "." || entryName == "..") continue;
    struct stat st;
    if (::fstatat(::dirfd(dir_), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // removed since it was listed
      return std::unexpected(fail(errno, "lstat"));
    }
    out.push_back(FileInfo{std::string(entryName), st});
  }
  // With count <= 0 an empty directory gives an empty list instead.
  if (count > 0 && out.empty()) return std::unexpected(core::ErrEOF);
  return out;
}

}  // namespace http_utils
