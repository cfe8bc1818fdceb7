// What child_process.cc needs from the operating system: watching a child for its end, signalling
// it, keeping the daemon's descriptors out of it, and the user it runs as. One implementation per
// platform.
#pragma once

#include <spawn.h>
#include <sys/types.h>

#include <memory>

#include "core/child_process.h"

namespace core {

struct ChildProcess::Watch {
  virtual ~Watch() = default;
  // Waits until the child has ended and reaps it.
  virtual asio::awaitable<Result<ExitStatus>> WaitExit() = 0;
  virtual Result<void> Signal(int sig) = 0;
  // Reaps a child that was sent SIGKILL, blocking until it is gone.
  virtual void ReapBlocking() = 0;
};

// Starts watching the child pid, which has not been reaped.
Result<std::unique_ptr<ChildProcess::Watch>> WatchChild(asio::any_io_executor executor, pid_t pid);

// Makes the spawn close every descriptor of the daemon in the child except the standard streams
// that the file actions set up; flags are the spawn attribute flags to add to.
Result<void> CloseOtherDescriptors(posix_spawn_file_actions_t& actions, short& flags);

// The supplementary groups of the user named name whose primary group is gid, gid among them.
Result<std::vector<gid_t>> GroupsOfUser(const char* name, gid_t gid);

// In a forked child, before exec; async-signal-safe. Each answers 0 or an errno value.
// Marks every descriptor from 3 on close-on-exec (the caller's error pipe among them).
int MarkDescriptorsCloseOnExec();
// Sets the supplementary groups, then the group, then the user (real, effective and saved).
int SetCredentials(const Credentials& c);

// Asks for sig when the parent (the thread that forked, in process parent) ends; parent is the
// daemon's pid taken before the fork. ESRCH when the daemon has ended already. macOS: nothing to
// ask for, answers 0.
int SetParentDeathSignal(int sig, pid_t parent);

// A wait status as an ExitStatus.
ExitStatus ExitStatusOf(int waitStatus);

}  // namespace core
