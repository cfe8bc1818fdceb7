/*
 * Recognizes engine processes by command line, executable and environment, and kills processes by
 * id.
 */
#include "sync/engines.h"

#include <signal.h>

namespace sync_engine {

// Compares whole NUL-separated entries, so "-home=/a" does not match "-home=/ab".
bool hasArg(const std::string& cmdline, const std::string& wanted) {
  std::size_t at = 0;
  while (at < cmdline.size()) {
    std::size_t end = cmdline.find('\0', at);
    if (end == std::string::npos) end = cmdline.size();
    if (cmdline.compare(at, end - at, wanted) == 0) return true;
    at = end + 1;
  }
  return false;
}

bool isEngine(const std::string& procExe, const std::string& cmdline, const std::string& environment,
              const std::string& exe, const std::string& home) {
  if (!hasArg(cmdline, "-home=" + home)) return false;
  // A process running another executable still counts if its environment carries the marker naming
  // exe.
  return procExe == exe || hasArg(environment, std::string(kEngineMarker) + "=" + exe);
}

void KillProcesses(const std::vector<pid_t>& pids) {
  for (pid_t pid : pids) ::kill(pid, SIGKILL);
}

}  // namespace sync_engine
