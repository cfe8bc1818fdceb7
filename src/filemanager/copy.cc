// Copying files and folders inside one view.
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/file_util.h"
#include "filemanager/file_access.h"
#include "filemanager/files.h"
#include "filemanager/storage.h"

namespace filemanager {
namespace {

// stat follows links, so a link to a folder counts as a folder. The error names the path within
// the view, not the real one.
core::Result<struct stat> statInView(const User& view, std::string_view path) {
  auto real = FullPath(view, path);
  if (!real) return std::unexpected(real.error());
  struct stat st;
  if (::stat(real->c_str(), &st) != 0) {
    return std::unexpected(core::Error::FromErrno(errno, "stat " + std::string(path)));
  }
  return st;
}

core::Result<void> writeAll(int fd, std::string_view data, std::string_view what) {
  // write may take fewer bytes than it is given: if 4 of 10 are taken, the loop goes on with the
  // other 6. EINTR means nothing was written, so the same bytes are tried again.
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(core::Error::FromErrno(errno, "write " + std::string(what)));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// The real path of path in the view: every link resolved where something exists.
core::Result<std::string> realPath(const User& view, std::string_view path) {
  auto full = FullPath(view, path);
  if (!full) return full;
  char real[PATH_MAX];
  // realpath fails for a destination that does not exist yet; that is no error here, and the full
  // path is returned instead.
  if (::realpath(full->c_str(), real) != nullptr) return std::string(real);
  return full;
}

// For /a/b.txt this is /a and for /a the empty string; / is returned only for a path without a
// slash.
std::string parentOf(std::string_view path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? "/" : std::string(path.substr(0, slash));
}

}  // namespace

core::Result<void> Copy(const User& view, std::string_view source, std::string_view destination) {
  std::string src = core::CleanPath("/" + std::string(source));
  std::string dst = core::CleanPath("/" + std::string(destination));
  // The root of the view can be neither source nor destination. Both paths were cleaned first, so
  // two spellings of one path are caught here.
  if (src == "/" || dst == "/" || src == dst) {
    return core::Fail(core::ErrorKind::kInvalid, "invalid argument");
  }
  // A missing source fails at this point, before anything is created at the destination.
  auto st = statInView(view, src);
  if (!st) return std::unexpected(st.error());
  // Compared where links lead: a file copied onto itself would be truncated before it is read,
  // and a folder copied into itself would grow while it is walked.
  auto realSrc = realPath(view, src);
  if (!realSrc) return std::unexpected(realSrc.error());
  auto realDst = realPath(view, dst);
  if (!realDst) return std::unexpected(realDst.error());
  if (*realSrc == *realDst) return core::Fail(core::ErrorKind::kInvalid, "invalid argument");
  if (!S_ISDIR(st->st_mode)) return CopyFile(view, src, dst);
  // The added slash keeps the match to whole names: with the source /v/a, /v/a/b is refused but
  // /v/ab is allowed.
  if (realDst->starts_with(*realSrc + "/")) {
    return core::Fail(core::ErrorKind::kPermission,
                      "copy " + src + " to " + dst + ": destination is inside the source");
  }
  return CopyDir(view, src, dst);
}

// Copies into the destination folder and calls itself for each subfolder. Nothing is deleted, so
// entries that exist only in the destination stay, while files of the same name are overwritten.
core::Result<void> CopyDir(const User& view, std::string_view source,
                           std::string_view destination) {
  auto st = statInView(view, source);
  if (!st) return std::unexpected(st.error());
  auto realSrc = FullPath(view, source);
  if (!realSrc) return std::unexpected(realSrc.error());
  auto realDst = FullPath(view, destination);
  if (!realDst) return std::unexpected(realDst.error());
  // The mask drops the file type and keeps the permission bits with setuid, setgid and sticky.
  if (auto m = core::MkdirAll(*realDst, st->st_mode & 07777); !m) return m;
  auto entries = ReadDir(*realSrc);
  if (!entries) return std::unexpected(entries.error());

  std::string errors;
  for (const DirEntry& entry : *entries) {
    std::string from = std::string(source) + "/" + entry.name;
    std::string to = std::string(destination) + "/" + entry.name;
    auto r = entry.isDir ? CopyDir(view, from, to) : CopyFile(view, from, to);
    // A failed entry does not stop the others. The text of a failed subfolder already lists its
    // own entries and is added whole, so the final error covers the entire tree; its kind is
    // kInternal whatever the single causes were.
    if (!r) errors += r.error().text() + "\n";
  }
  if (!errors.empty()) return core::Fail(core::ErrorKind::kInternal, std::move(errors));
  return {};
}

core::Result<void> CopyFile(const User& view, std::string_view source,
                            std::string_view destination) {
  // The source is opened before the destination is touched, so an unreadable source neither
  // creates nor empties a file there.
  auto in = OpenInView(view, source);
  if (!in) return std::unexpected(in.error());
  auto parent = FullPath(view, parentOf(destination));
  if (!parent) return std::unexpected(parent.error());
  if (auto m = core::MkdirAll(*parent, 0777); !m) return m;
  auto out = OpenInView(view, destination, O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (!out) return std::unexpected(out.error());
  std::optional<core::Error> failure;
  auto r = ReadAll(in->Get(), source, [&](std::string_view chunk) {
    // The callback returns nothing and so cannot stop the read; after the first failed write the
    // remaining chunks are skipped and that first error is kept.
    if (failure) return;
    if (auto w = writeAll(out->Get(), chunk, destination); !w) failure = w.error();
  });
  if (!r) return r;
  if (failure) return std::unexpected(*failure);
  struct stat st;
  // The mode given at open is narrowed by the umask, while fchmod is not, so the copy ends with
  // the source's exact bits. If fstat fails, the copy still succeeds and keeps the mode it has.
  if (::fstat(in->Get(), &st) == 0 && ::fchmod(out->Get(), st.st_mode & 07777) != 0) {
    return std::unexpected(
        core::Error::FromErrno(errno, "chmod " + std::string(destination)));
  }
  return {};
}

}  // namespace filemanager
