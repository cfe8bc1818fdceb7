// Copying files and folders inside one view, by descriptor below the user's home folder.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "core/file_util.h"
#include "filemanager/file_access.h"
#include "filemanager/files.h"

namespace filemanager {
namespace {

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether the folder folder (given by its status) holds path, through any links: the nearest
// folder of path that exists is opened below the root and its parents are climbed by descriptor
// up to the root.
bool holds(const fs::Root& root, const struct stat& folder, const std::string& path) {
  std::string at = core::ParentOf(path);
  std::optional<core::UniqueFd> dir;
  for (;;) {
    if (auto fd = root.OpenDir(at)) {
      dir = std::move(*fd);
      break;
    }
    if (at == "/") return false;
    at = core::ParentOf(at);
  }
  for (int depth = 0; depth < 4096; ++depth) {
    struct stat st;
    if (::fstat(dir->Get(), &st) != 0) return false;
    if (sameFile(st, folder)) return true;
    if (sameFile(st, root.Info())) return false;
    core::UniqueFd up(::openat(dir->Get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!up) return false;
    dir = std::move(up);
  }
  return false;
}

core::Result<void> copyDir(const fs::Root& root, std::string_view source, std::string_view destination);

core::Result<void> copyFile(const fs::Root& root, std::string_view source, std::string_view destination) {
  auto in = root.OpenFile(source, O_RDONLY);
  if (!in) return std::unexpected(in.error());
  if (auto m = root.MkdirAll(core::ParentOf(core::CleanPath("/" + std::string(destination))), 0777); !m) return m;
  auto out = root.OpenFile(destination, O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (!out) return std::unexpected(out.error());
  std::optional<core::Error> failure;
  std::string what(destination);
  auto r = ReadAll(in->Get(), source, [&](std::string_view chunk) {
    if (failure) return;
    if (auto w = core::WriteAll(out->Get(), chunk, what); !w) failure = w.error();
  });
  if (!r) return r;
  if (failure) return std::unexpected(*failure);
  struct stat st;
  if (::fstat(in->Get(), &st) == 0 && ::fchmod(out->Get(), st.st_mode & 07777) != 0) {
    return std::unexpected(core::Error::FromErrno(errno, "chmod " + what));
  }
  return {};
}

core::Result<void> copyDir(const fs::Root& root, std::string_view source, std::string_view destination) {
  auto st = root.Stat(source);
  if (!st) return std::unexpected(st.error());
  if (auto m = root.MkdirAll(destination, st->st_mode & 07777); !m) return m;
  auto entries = root.ReadDir(source);
  if (!entries) return std::unexpected(entries.error());

  std::string errors;
  for (const fs::Entry& entry : *entries) {
    std::string from = std::string(source) + "/" + entry.name;
    std::string to = std::string(destination) + "/" + entry.name;
    // A folder itself is walked; a link to one is copied as the file it leads to.
    auto r = S_ISDIR(entry.st.st_mode) ? copyDir(root, from, to) : copyFile(root, from, to);
    if (!r) errors += r.error().text() + "\n";
  }
  if (!errors.empty()) return core::Fail(core::ErrorKind::kInternal, std::move(errors));
  return {};
}

}  // namespace

core::Result<void> Copy(const User& view, std::string_view source, std::string_view destination) {
  std::string src = core::CleanPath("/" + std::string(source));
  std::string dst = core::CleanPath("/" + std::string(destination));
  if (src == "/" || dst == "/" || src == dst) {
    return core::Fail(core::ErrorKind::kInvalid, "invalid argument");
  }
  auto root = OpenView(view);
  if (!root) return std::unexpected(root.error());
  auto st = root->Stat(src);
  if (!st) return std::unexpected(st.error());
  // Compared where links lead: a file copied onto itself would be truncated before it is read,
  // and a folder copied into itself would grow while it is walked.
  if (auto target = root->Stat(dst); target && sameFile(*st, *target)) {
    return core::Fail(core::ErrorKind::kInvalid, "invalid argument");
  }
  if (!S_ISDIR(st->st_mode)) return copyFile(*root, src, dst);
  if (holds(*root, *st, dst)) {
    return core::Fail(core::ErrorKind::kPermission,
                      "copy " + src + " to " + dst + ": destination is inside the source");
  }
  return copyDir(*root, src, dst);
}

core::Result<void> CopyDir(const User& view, std::string_view source, std::string_view destination) {
  auto root = OpenView(view);
  if (!root) return std::unexpected(root.error());
  return copyDir(*root, source, destination);
}

core::Result<void> CopyFile(const User& view, std::string_view source, std::string_view destination) {
  auto root = OpenView(view);
  if (!root) return std::unexpected(root.error());
  return copyFile(*root, source, destination);
}

}  // namespace filemanager
