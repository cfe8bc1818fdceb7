#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <string_view>

#include "core/file_util.h"
#include "core/platform.h"

namespace core {
namespace {

constexpr rlim_t kWantedOpenFiles = 65535;

}  // namespace

Result<std::string> ExecutablePath() {
  std::string buf(PATH_MAX, '\0');
  for (;;) {
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return std::unexpected(Error::FromErrno(errno, "readlink /proc/self/exe"));
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      break;
    }
    buf.resize(buf.size() * 2);
  }
  // A replaced or removed executable is reported with this suffix; the path is still the one
  // the daemon was started from.
  constexpr std::string_view kDeleted = " (deleted)";
  if (buf.ends_with(kDeleted)) buf.resize(buf.size() - kDeleted.size());
  return buf;
}

Result<std::string> MachineId() {
  auto content = ReadFile("/etc/machine-id");
  if (!content) return std::unexpected(content.error());
  std::string id = TrimSpace(*content);
  if (id.empty()) return Fail(ErrorKind::kNotExist, "machine id is empty");
  return id;
}

std::string GoosName() { return "linux"; }

std::string DefaultDbDir() { return "/etc/tarnwell"; }

void RaiseOpenFileLimit() {
  struct rlimit cur;
  if (::getrlimit(RLIMIT_NOFILE, &cur) != 0) return;
  // Raising the hard limit needs privilege; without it, go as far as the hard limit allows.
  struct rlimit want = cur;
  want.rlim_cur = std::max(cur.rlim_cur, kWantedOpenFiles);
  want.rlim_max = std::max(cur.rlim_max, kWantedOpenFiles);
  if (::setrlimit(RLIMIT_NOFILE, &want) == 0) return;
  want.rlim_max = cur.rlim_max;
  want.rlim_cur = std::max(cur.rlim_cur, std::min(kWantedOpenFiles, cur.rlim_max));
  ::setrlimit(RLIMIT_NOFILE, &want);
}

void LimitAllocatorCaches() {
  constexpr int kHeapBuffers = 4 * 1024 * 1024;
  ::mallopt(M_ARENA_MAX, 2);
  ::mallopt(M_MMAP_THRESHOLD, kHeapBuffers);
  ::mallopt(M_TRIM_THRESHOLD, kHeapBuffers);
}

void ReleaseFreeMemory() { ::malloc_trim(0); }

}  // namespace core
