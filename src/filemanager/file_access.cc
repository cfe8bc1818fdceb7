/*
 * Wraps the system calls for opening, reading and listing, and turns their failures into core
 * errors that name the path. OpenInView resolves a view path through FullPath before opening,
 * while ReadDir takes a path that is already resolved. Descriptors and directory handles are held
 * by owning objects, so early returns close them.
 */
#include "filemanager/file_access.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "filemanager/storage.h"

namespace filemanager {

core::Result<core::UniqueFd> OpenInView(const User& view, std::string_view path, int flags,
                                        unsigned mode) {
  auto real = FullPath(view, path);
  if (!real) return std::unexpected(real.error());
  // O_RDONLY has no bit of its own, so the access mode must be masked out and compared. Write
  // modes keep their flags unchanged.
  if ((flags & O_ACCMODE) == O_RDONLY) flags |= O_NONBLOCK;
  // O_CLOEXEC keeps the descriptor from leaking into programs the process starts.
  int fd = ::open(real->c_str(), flags | O_CLOEXEC, mode);
  if (fd < 0) return std::unexpected(core::Error::FromErrno(errno, "open " + std::string(path)));
  return core::UniqueFd(fd);
}

core::Result<void> ReadAll(int fd, std::string_view what,
                           const std::function<void(std::string_view)>& sink) {
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) return {};
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(core::Error::FromErrno(errno, "read " + std::string(what)));
    }
    // The view points into buf, which the next read overwrites, so a sink must copy what it wants
    // to keep.
    sink(std::string_view(buf, static_cast<std::size_t>(n)));
  }
}

namespace {

struct CloseDir {
  void operator()(DIR* d) const { ::closedir(d); }
};

}  // namespace

core::Result<std::vector<DirEntry>> ReadDir(const std::string& path) {
  std::unique_ptr<DIR, CloseDir> dir(::opendir(path.c_str()));
  if (!dir) return std::unexpected(core::Error::FromErrno(errno, "open " + path));
  std::vector<DirEntry> out;
  for (;;) {
    // readdir returns null both at the end and on failure; only an errno cleared beforehand tells
    // them apart.
    errno = 0;
    struct dirent* e = ::readdir(dir.get());
    if (e == nullptr) {
      if (errno != 0) return std::unexpected(core::Error::FromErrno(errno, "readdir " + path));
      return out;
    }
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    bool isDir = e->d_type == DT_DIR;
    // Some file systems do not report a type. lstat then answers for the entry itself, so a link
    // to a folder still counts as no folder.
    if (e->d_type == DT_UNKNOWN) {
      struct stat st;
      isDir = ::lstat((path + "/" + std::string(name)).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    out.push_back({std::string(name), isDir});
  }
}

}  // namespace filemanager
