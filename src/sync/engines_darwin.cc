// macOS: libproc lists the processes and gives each one's executable path; the arguments and the
// environment come from the KERN_PROCARGS2 sysctl (argc, the executable path, then the
// NUL-separated arguments followed by the environment's entries).
#include <libproc.h>
#include <sys/sysctl.h>

#include <cstring>

#include "sync/engines.h"

namespace sync_engine {

namespace {

struct ProcessArgs {
  std::string args;  // NUL-separated, argv[0] first
  std::string env;   // NUL-separated
};

// The arguments and environment of pid; empty when unreadable.
ProcessArgs arguments(pid_t pid) {
  int mib[3] = {CTL_KERN, KERN_PROCARGS2, pid};
  size_t size = 0;
  if (::sysctl(mib, 3, nullptr, &size, nullptr, 0) != 0 || size < sizeof(int)) return {};
  std::string buf(size, '\0');
  if (::sysctl(mib, 3, buf.data(), &size, nullptr, 0) != 0 || size < sizeof(int)) return {};
  buf.resize(size);
  int argc = 0;
  std::memcpy(&argc, buf.data(), sizeof argc);
  std::size_t at = buf.find('\0', sizeof argc);  // end of the executable path
  if (at == std::string::npos) return {};
  at = buf.find_first_not_of('\0', at);  // the path is padded with NULs
  if (at == std::string::npos) return {};
  ProcessArgs out;
  for (int i = 0; at < buf.size(); ++i) {
    std::size_t end = buf.find('\0', at);
    if (end == std::string::npos) end = buf.size();
    if (end == at && i >= argc) break;  // the environment ends with an empty entry
    (i < argc ? out.args : out.env).append(buf, at, end - at).push_back('\0');
    at = end + 1;
  }
  return out;
}

}  // namespace

std::vector<pid_t> listEngines(const std::string& exe, const std::string& home) {
  std::vector<pid_t> pids;
  int bytes = ::proc_listpids(PROC_ALL_PIDS, 0, nullptr, 0);
  if (bytes <= 0) return pids;
  std::vector<pid_t> all(static_cast<std::size_t>(bytes) / sizeof(pid_t) + 16);
  bytes = ::proc_listpids(PROC_ALL_PIDS, 0, all.data(), static_cast<int>(all.size() * sizeof(pid_t)));
  if (bytes <= 0) return pids;
  all.resize(static_cast<std::size_t>(bytes) / sizeof(pid_t));
  for (pid_t pid : all) {
    if (pid <= 0) continue;
    char path[PROC_PIDPATHINFO_MAXSIZE];
    if (::proc_pidpath(pid, path, sizeof path) <= 0) continue;
    ProcessArgs a = arguments(pid);
    if (isEngine(path, a.args, a.env, exe, home)) pids.push_back(pid);
  }
  return pids;
}

}  // namespace sync_engine
