// Linux: a pidfd becomes readable when its process ends; the I/O reactor watches it like a socket,
// so waiting holds no thread, and signals sent through it can never reach a recycled pid.
#include <grp.h>
#include <linux/close_range.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cerrno>

#include "core/child_process_platform.h"

// glibc 2.36 declares these without C linkage.
extern "C" {
#include <sys/pidfd.h>
}

namespace core {
namespace {

// si_status has two meanings, told apart by si_code: "exit 3" gives CLD_EXITED with 3, stored as
// the code, while a child killed by signal 9 gives 9, stored as the signal. The other field keeps
// its default.
ExitStatus fromSiginfo(const siginfo_t& info) {
  ExitStatus status;
  if (info.si_code == CLD_EXITED) {
    status.code = info.si_status;
  } else {
    status.signal = info.si_status;
  }
  return status;
}

class PidfdWatch : public ChildProcess::Watch {
 public:
  PidfdWatch(asio::any_io_executor executor, int pidfd) : pidfd_(std::move(executor), pidfd) {}

  asio::awaitable<Result<ExitStatus>> WaitExit() override {
    for (;;) {
      // Zeroed on each pass because waitid also returns 0 when WNOHANG finds the child still
      // running; si_pid staying 0 is what marks that case.
      siginfo_t info{};
      if (::waitid(P_PIDFD, pidfd_.native_handle(), &info, WEXITED | WNOHANG) != 0) {
        if (errno == EINTR) continue;
        co_return std::unexpected(Error::FromErrno(errno, "waitid"));
      }
      if (info.si_pid != 0) co_return fromSiginfo(info);
      auto [ec] = co_await pidfd_.async_wait(asio::posix::descriptor_base::wait_read,
                                             asio::as_tuple(asio::use_awaitable));
      if (ec) co_return std::unexpected(Error::FromCode(ec, "wait for child"));
    }
  }

  Result<void> Signal(int sig) override {
    if (::pidfd_send_signal(pidfd_.native_handle(), sig, nullptr, 0) != 0) {
      return std::unexpected(Error::FromErrno(errno, "signal child"));
    }
    return {};
  }

  void ReapBlocking() override {
    siginfo_t info{};
    // Without WNOHANG this blocks the calling thread until the child ends; errors other than EINTR
    // end the loop unreported.
    while (::waitid(P_PIDFD, pidfd_.native_handle(), &info, WEXITED) != 0 && errno == EINTR) {
    }
  }

 private:
  asio::posix::stream_descriptor pidfd_;
};

}  // namespace

Result<std::unique_ptr<ChildProcess::Watch>> WatchChild(asio::any_io_executor executor, pid_t pid) {
  // The pid must still be unreaped here, or the number could already belong to another process. A
  // child that has ended but not been reaped can still be opened.
  int fd = ::pidfd_open(pid, 0);  // close-on-exec by default
  if (fd < 0) return std::unexpected(Error::FromErrno(errno, "pidfd_open"));
  return std::make_unique<PidfdWatch>(std::move(executor), fd);
}

Result<void> CloseOtherDescriptors(posix_spawn_file_actions_t& actions, short&) {
  // File actions run in the order they were added, so this one belongs after those that duplicate
  // descriptors onto 0, 1 and 2; added earlier, it would close their sources. The call returns its
  // error number directly, hence rc rather than errno.
  if (int rc = ::posix_spawn_file_actions_addclosefrom_np(&actions, 3); rc != 0) {
    return std::unexpected(Error::FromErrno(rc, "posix_spawn_file_actions_addclosefrom_np"));
  }
  return {};
}

Result<std::vector<gid_t>> GroupsOfUser(const char* name, gid_t gid) {
  std::vector<gid_t> groups(32);
  for (;;) {
    int n = static_cast<int>(groups.size());
    if (::getgrouplist(name, gid, groups.data(), &n) >= 0) {
      groups.resize(static_cast<std::size_t>(n));
      return groups;
    }
    if (static_cast<std::size_t>(n) <= groups.size()) {
      return Fail(ErrorKind::kInternal, std::string("getgrouplist ") + name + " failed");
    }
    groups.resize(static_cast<std::size_t>(n));
  }
}

int MarkDescriptorsCloseOnExec() {
  return ::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) == 0 ? 0 : errno;
}

// Raw system calls: glibc's wrappers would try to reach the other threads of the daemon, which
// the forked child does not have.
int SetCredentials(const Credentials& c) {
  if (::syscall(SYS_setgroups, c.groups.size(), c.groups.data()) != 0) return errno;
  if (::syscall(SYS_setresgid, c.gid, c.gid, c.gid) != 0) return errno;
  if (::syscall(SYS_setresuid, c.uid, c.uid, c.uid) != 0) return errno;
  return 0;
}

// Set after the credentials: changing them clears the setting. A daemon that ended between the
// fork and the prctl sent nothing, and the child has been given to another parent by then.
int SetParentDeathSignal(int sig, pid_t parent) {
  if (::prctl(PR_SET_PDEATHSIG, sig) != 0) return errno;
  return ::getppid() == parent ? 0 : ESRCH;
}

}  // namespace core
