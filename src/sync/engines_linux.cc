// Linux: every process is a numbered folder of /proc, with its executable as the link "exe", its
// arguments, NUL-separated, in "cmdline" and its environment the same way in "environ".
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <memory>

#include "core/file_util.h"
#include "sync/engines.h"

namespace sync_engine {

namespace {

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

}  // namespace

std::vector<pid_t> listEngines(const std::string& exe, const std::string& home) {
  std::vector<pid_t> pids;
  std::unique_ptr<DIR, DirCloser> proc(::opendir("/proc"));
  if (!proc) return pids;
  while (dirent* entry = ::readdir(proc.get())) {
    std::string name = entry->d_name;
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    std::string dir = "/proc/" + name;
    char target[4096];
    ssize_t n = ::readlink((dir + "/exe").c_str(), target, sizeof target);
    if (n <= 0 || static_cast<std::size_t>(n) == sizeof target) continue;
    auto cmdline = core::ReadFile(dir + "/cmdline");
    if (!cmdline) continue;
    auto environment = core::ReadFile(dir + "/environ");
    if (isEngine(std::string(target, static_cast<std::size_t>(n)), *cmdline,
                 environment ? *environment : "", exe, home)) {
      pids.push_back(std::stoi(name));
    }
  }
  return pids;
}

}  // namespace sync_engine
