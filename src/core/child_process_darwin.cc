// macOS: a kqueue with an EVFILT_PROC/NOTE_EXIT filter on the child becomes readable when the
// child ends; the I/O reactor watches that kqueue, so waiting holds no thread.
#include <fcntl.h>
#include <grp.h>
#include <sys/event.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cerrno>

#include "core/child_process_platform.h"

namespace core {
namespace {

class KqueueWatch : public ChildProcess::Watch {
 public:
  KqueueWatch(asio::any_io_executor executor, int kq, pid_t pid)
      : kq_(std::move(executor), kq), pid_(pid) {}

  // Tries waitpid before it waits, so a child that ended before the filter was added is still
  // reaped although no event will come. Zero from WNOHANG means the child is still running; only
  // then does the coroutine suspend on the kqueue, and each wakeup leads back to waitpid, which
  // supplies the status.
  asio::awaitable<Result<ExitStatus>> WaitExit() override {
    for (;;) {
      int status = 0;
      pid_t got = ::waitpid(pid_, &status, WNOHANG);
      if (got == pid_) co_return ExitStatusOf(status);
      if (got < 0 && errno != EINTR) co_return std::unexpected(Error::FromErrno(errno, "waitpid"));
      if (got < 0) continue;
      auto [ec] = co_await kq_.async_wait(asio::posix::descriptor_base::wait_read,
                                          asio::as_tuple(asio::use_awaitable));
      if (ec) co_return std::unexpected(Error::FromCode(ec, "wait for child"));
    }
  }

  // The pid names this child only until it is reaped, so this must not be called after WaitExit or
  // ReapBlocking has collected it.
  Result<void> Signal(int sig) override {
    if (::kill(pid_, sig) != 0) return std::unexpected(Error::FromErrno(errno, "signal child"));
    return {};
  }

  void ReapBlocking() override {
    int status = 0;
    // Only EINTR repeats the call; another failure, such as ECHILD for a child already reaped,
    // ends the loop.
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }

 private:
  asio::posix::stream_descriptor kq_;
  pid_t pid_;
};

}  // namespace

Result<std::unique_ptr<ChildProcess::Watch>> WatchChild(asio::any_io_executor executor, pid_t pid) {
  int kq = ::kqueue();
  if (kq < 0) return std::unexpected(Error::FromErrno(errno, "kqueue"));
  ::fcntl(kq, F_SETFD, FD_CLOEXEC);
  struct kevent change;
  EV_SET(&change, pid, EVFILT_PROC, EV_ADD | EV_ONESHOT, NOTE_EXIT, 0, nullptr);
  // ESRCH: the child has ended already; WaitExit's first waitpid reaps it.
  if (::kevent(kq, &change, 1, nullptr, 0, nullptr) != 0 && errno != ESRCH) {
    // Saved first because close may overwrite errno.
    int err = errno;
    ::close(kq);
    return std::unexpected(Error::FromErrno(err, "kevent"));
  }
  // The descriptor object takes over kq and closes it when the watch is destroyed.
  return std::make_unique<KqueueWatch>(std::move(executor), kq, pid);
}

Result<void> CloseOtherDescriptors(posix_spawn_file_actions_t&, short& flags) {
  // Added with OR to keep the caller's flags. With this Apple flag, only descriptors named by the
  // file actions reach the child.
  flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
  return {};
}

Result<std::vector<gid_t>> GroupsOfUser(const char* name, gid_t gid) {
  std::vector<int> groups(64);
  for (;;) {
    int n = static_cast<int>(groups.size());
    if (::getgrouplist(name, static_cast<int>(gid), groups.data(), &n) >= 0) {
      return std::vector<gid_t>(groups.begin(), groups.begin() + n);
    }
    if (groups.size() >= 4096) {
      return Fail(ErrorKind::kInternal, std::string("getgrouplist ") + name + " failed");
    }
    groups.resize(groups.size() * 2);
  }
}

int MarkDescriptorsCloseOnExec() {
  int max = ::getdtablesize();
  for (int fd = 3; fd < max; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return 0;
}

// The forked child has a single thread, so the process-wide calls are safe.
int SetCredentials(const Credentials& c) {
  if (::setgroups(static_cast<int>(c.groups.size()), c.groups.data()) != 0) return errno;
  if (::setgid(c.gid) != 0) return errno;
  if (::setuid(c.uid) != 0) return errno;
  return 0;
}

// macOS has no parent-death signal, and the engine cannot be made to watch its parent. What ends
// a child the daemon left is launchd ending the job's process group when the daemon exits (the
// property list does not abandon it) and the leftover check of the sync supervisor at the next
// start.
int SetParentDeathSignal(int, pid_t) { return 0; }

}  // namespace core
