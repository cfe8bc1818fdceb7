// Finding and killing sync engines that run outside the supervisor's care, such as one left by an
// earlier run of the daemon.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace service {

// The processes whose executable path is exactly exe and whose arguments include "-home=" + home:
// engines of this daemon's install folder and home. Engines of other daemons sharing the install
// folder (another home) are not listed. Processes that cannot be inspected are left out.
std::vector<pid_t> listEngines(const std::string& exe, const std::string& home);

// Whether the NUL-separated argument list cmdline holds wanted as one whole argument; the
// platform listings match "-home=" with it.
bool hasArg(const std::string& cmdline, const std::string& wanted);

// Sends SIGKILL to every process in pids; ids that no longer exist are skipped.
void KillProcesses(const std::vector<pid_t>& pids);

}  // namespace service
