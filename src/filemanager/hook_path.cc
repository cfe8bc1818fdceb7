// The operating-system path of a path in a user's view, as the command hooks are given it:
// every path resolves below the home folder, and symbolic links are followed only as long as
// they stay there. Files themselves are never opened by this path (file_access.h opens them
// below the home folder by descriptor).
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <deque>

#include "core/file_util.h"
#include "filemanager/hooks.h"

namespace filemanager {
namespace {

constexpr int kMaxLinks = 40;  // as the kernel's own limit on links followed in one lookup

bool within(std::string_view path, std::string_view root) {
  if (root == "/") return true;
  return path == root || (path.starts_with(root) && path[root.size()] == '/');
}

std::deque<std::string> components(std::string_view path) {
  auto parts = core::PathComponents(path);
  return std::deque<std::string>(std::make_move_iterator(parts.begin()), std::make_move_iterator(parts.end()));
}

core::Result<std::string> confined(std::string path, std::string_view root,
                                   std::string_view shown) {
  if (!within(path, root)) {
    return core::Fail(core::ErrorKind::kPermission,
                      std::string(shown) + ": path leaves the home folder");
  }
  return path;
}

// Resolves the symbolic links of parts, walked from dir (a real path), the way a lookup
// would, and refuses a result outside root. With keepLast, a link in the last place is checked
// but not replaced. A missing element ends the walk: the rest is appended and cleaned, as a
// folder creation would walk it.
core::Result<std::string> resolve(std::string dir, std::deque<std::string> parts, bool keepLast,
                                  std::string_view root, std::string_view shown) {
  int links = 0;
  while (!parts.empty()) {
    std::string part = std::move(parts.front());
    parts.pop_front();
    if (part == ".") continue;
    if (part == "..") {
      dir = core::ParentOf(dir);
      continue;
    }
    std::string next = dir == "/" ? "/" + part : dir + "/" + part;
    struct stat st;
    if (::lstat(next.c_str(), &st) != 0) {
      if (errno != ENOENT && errno != ENOTDIR) {
        return std::unexpected(core::Error::FromErrno(errno, "lstat " + next));
      }
      for (const std::string& rest : parts) next += "/" + rest;
      return confined(core::CleanPath(next), root, shown);
    }
    if (!S_ISLNK(st.st_mode)) {
      dir = std::move(next);
      continue;
    }
    if (++links > kMaxLinks) return std::unexpected(core::Error::FromErrno(ELOOP, shown));
    if (keepLast && parts.empty()) {
      // The link itself is what the caller names (to remove or rename it); its target must
      // still stay inside.
      if (auto target = resolve(dir, {part}, false, root, shown); !target) return target;
      return next;
    }
    char buf[PATH_MAX];
    ssize_t n = ::readlink(next.c_str(), buf, sizeof buf);
    if (n < 0) return std::unexpected(core::Error::FromErrno(errno, "readlink " + next));
    std::string_view target(buf, static_cast<std::size_t>(n));
    auto more = components(target);
    parts.insert(parts.begin(), more.begin(), more.end());
    if (target.starts_with('/')) dir = "/";
  }
  return confined(std::move(dir), root, shown);
}

}  // namespace

core::Result<std::string> FullPath(const User& user, std::string_view path) {
  if (user.Home.empty()) return core::Fail(core::ErrorKind::kInvalid, "user has no home folder");
  std::string rel = core::CleanPath("/" + std::string(path));
  char real[PATH_MAX];
  if (::realpath(user.Home.c_str(), real) == nullptr) {
    // Nothing below a missing home can lead anywhere else.
    if (errno == ENOENT) return core::JoinPath(user.Home, rel);
    return std::unexpected(core::Error::FromErrno(errno, "realpath " + user.Home));
  }
  std::string root = real;
  if (rel == "/") return root;
  return resolve(root, components(rel), true, root, rel);
}

}  // namespace filemanager
