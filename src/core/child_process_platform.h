// What child_process.cc needs from the operating system: watching a child for its end, signalling
// it, and keeping the daemon's descriptors out of it. One implementation per platform.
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

// A wait status as an ExitStatus.
ExitStatus ExitStatusOf(int waitStatus);

}  // namespace core
