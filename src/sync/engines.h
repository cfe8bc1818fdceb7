// Finding and killing sync engines that run outside the supervisor's care, such as one left by an
// earlier run of the daemon.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace sync_engine {

// The variable the supervisor puts into an engine's environment, with the engine it started
// (exe) as its value. It survives a wrapper that execs the real engine (the Debian wrapper runs
// /usr/bin/syncthing), whose executable path no longer names exe.
inline constexpr char kEngineMarker[] = "TARNWELL_SYNC_ENGINE";

// The engines started for exe with this home: processes whose arguments include "-home=" + home
// and whose executable path is exactly exe or whose environment holds kEngineMarker=exe. Engines
// of other daemons sharing the install folder (another home) are not listed. Processes that
// cannot be inspected are left out.
std::vector<pid_t> listEngines(const std::string& exe, const std::string& home);

// Whether a process with executable path procExe, NUL-separated arguments cmdline and
// NUL-separated environment is an engine listEngines lists.
bool isEngine(const std::string& procExe, const std::string& cmdline, const std::string& environment,
              const std::string& exe, const std::string& home);

// Whether the NUL-separated list cmdline holds wanted as one whole entry.
bool hasArg(const std::string& cmdline, const std::string& wanted);

// Sends SIGKILL to every process in pids; ids that no longer exist are skipped.
void KillProcesses(const std::vector<pid_t>& pids);

}  // namespace sync_engine
