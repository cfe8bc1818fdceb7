#include "core/child_process.h"

#include <fcntl.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <utility>

#include "core/child_process_platform.h"
#include "core/timeout.h"
#include "core/unique_fd.h"

extern char** environ;

namespace core {
namespace {

// The parent's end of a child's output pipe.
class PipeReader : public Reader {
 public:
  PipeReader(asio::any_io_executor executor, int fd) : pipe_(std::move(executor), fd) {}

  asio::awaitable<Result<std::size_t>> Read(asio::mutable_buffer buffer) override {
    // An empty buffer gets 0 at once, without waiting for output or reporting the end of the
    // stream.
    if (buffer.size() == 0) co_return std::size_t{0};
    auto [ec, n] = co_await pipe_.async_read_some(buffer, asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::eof) co_return std::unexpected(ErrEOF);
    if (ec) co_return std::unexpected(Error::FromCode(ec, "read child output"));
    co_return n;
  }

 private:
  asio::posix::stream_descriptor pipe_;
};

// Descriptors that exist only while a child is being started; closed on every path.
class Fds {
 public:
  // After a successful spawn this closes the parent's copies of the pipes' writing ends; while one
  // stayed open, the reader would never see the end of the output.
  ~Fds() {
    for (int fd : fds_) ::close(fd);
  }
  void Add(int fd) { fds_.push_back(fd); }
  // Hands fd over to the caller: it is not closed here.
  int Release(int fd) {
    std::erase(fds_, fd);
    return fd;
  }

 private:
  std::vector<int> fds_;
};

// What the child does to one of its standard streams before exec: open path onto target, or
// copy the parent's descriptor source onto it.
struct StreamAction {
  int target = 0;
  const char* path = nullptr;
  int flags = 0;
  int source = -1;
};

// Sets up standard stream target (0, 1 or 2) of the child; a pipe's reading end goes to readEnd.
Result<StreamAction> streamAction(const ChildStream& stream, int target, Fds& fds, int& readEnd) {
  switch (stream.kind) {
    case ChildStream::Kind::kNull:
      return StreamAction{target, "/dev/null", O_RDWR, -1};
    case ChildStream::Kind::kFile:
      return StreamAction{target, stream.path.c_str(),
                          target == 0 ? O_RDONLY : O_WRONLY | O_CREAT | O_APPEND, -1};
    case ChildStream::Kind::kFd: {
      // The child's standard descriptors are replaced one after another: a copy of the
      // parent's standard output as the child's standard error must not find the child's new
      // standard output in its place.
      if (stream.fd > 2 || stream.fd == target) return StreamAction{target, nullptr, 0, stream.fd};
      int copy = ::fcntl(stream.fd, F_DUPFD_CLOEXEC, 3);
      if (copy < 0) return std::unexpected(Error::FromErrno(errno, "dup"));
      fds.Add(copy);
      return StreamAction{target, nullptr, 0, copy};
    }
    case ChildStream::Kind::kPipe: {
      if (target == 0) return Fail(ErrorKind::kInvalid, "standard input cannot be a pipe");
      int ends[2];
      if (::pipe2(ends, O_CLOEXEC) != 0) return std::unexpected(Error::FromErrno(errno, "pipe"));
      fds.Add(ends[0]);
      fds.Add(ends[1]);
      readEnd = ends[0];
      return StreamAction{target, nullptr, 0, ends[1]};
    }
  }
  return Fail(ErrorKind::kInvalid, "unknown stream kind");
}

// Output files are logs: readable by others, like the daemon's own captured logs, never writable.
constexpr unsigned kStreamFileMode = 0644;

// The result points into texts, which must outlive it unchanged. Two texts give three entries, the
// last being the null that ends argv or envp.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (std::string& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

// Starts the child with posix_spawn, as the daemon's user.
Result<pid_t> spawn(const std::vector<StreamAction>& streams, const ChildOptions& options,
                    char** argv, char** env) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  if (int rc = ::posix_spawn_file_actions_init(&actions); rc != 0) {
    return std::unexpected(Error::FromErrno(rc, "posix_spawn_file_actions_init"));
  }
  if (int rc = ::posix_spawnattr_init(&attr); rc != 0) {
    ::posix_spawn_file_actions_destroy(&actions);
    return std::unexpected(Error::FromErrno(rc, "posix_spawnattr_init"));
  }
  struct Destroy {
    posix_spawn_file_actions_t& actions;
    posix_spawnattr_t& attr;
    ~Destroy() {
      ::posix_spawn_file_actions_destroy(&actions);
      ::posix_spawnattr_destroy(&attr);
    }
  } destroy{actions, attr};

  for (const StreamAction& a : streams) {
    int rc = a.path != nullptr ? ::posix_spawn_file_actions_addopen(&actions, a.target, a.path,
                                                                     a.flags, kStreamFileMode)
                               : ::posix_spawn_file_actions_adddup2(&actions, a.source, a.target);
    if (rc != 0) return std::unexpected(Error::FromErrno(rc, "posix_spawn_file_actions"));
  }
  if (!options.dir.empty()) {
    if (int rc = ::posix_spawn_file_actions_addchdir_np(&actions, options.dir.c_str()); rc != 0) {
      return std::unexpected(Error::FromErrno(rc, "posix_spawn_file_actions_addchdir_np"));
    }
  }
  // The daemon ignores SIGPIPE, and ignored signals stay ignored across exec.
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (auto closed = CloseOtherDescriptors(actions, flags); !closed) {
    return std::unexpected(closed.error());
  }
  sigset_t defaults, mask;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigemptyset(&mask);
  ::posix_spawnattr_setsigdefault(&attr, &defaults);
  ::posix_spawnattr_setsigmask(&attr, &mask);
  ::posix_spawnattr_setflags(&attr, flags);

  pid_t pid = -1;
  bool search = options.program.find('/') == std::string::npos;
  int rc = search ? ::posix_spawnp(&pid, options.program.c_str(), &actions, &attr, argv, env)
                  : ::posix_spawn(&pid, options.program.c_str(), &actions, &attr, argv, env);
  if (rc != 0) return std::unexpected(Error::FromErrno(rc));
  return pid;
}

// The paths exec tries for program, in order: program itself when it holds a "/", else program
// in each folder of the daemon's PATH (as posix_spawnp looks it up).
std::vector<std::string> programCandidates(const std::string& program) {
  if (program.find('/') != std::string::npos) return {program};
  const char* env = std::getenv("PATH");
  std::string_view path = env != nullptr ? env : "/bin:/usr/bin";
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = std::min(path.find(':', start), path.size());
    std::string dir(path.substr(start, end - start));
    out.push_back((dir.empty() ? std::string(".") : dir) + "/" + program);
    start = end + 1;
  }
  return out;
}

// Reports err to the parent through errFd and ends the forked child.
[[noreturn]] void failChild(int errFd, int err) {
  while (::write(errFd, &err, sizeof err) < 0 && errno == EINTR) {
  }
  ::_exit(127);
}

// The forked child of forkAs: takes the credentials (c nullptr: keeps the daemon's), asks for
// deathSignal when the daemon ends (0: not), sets up its streams, folder and signals, and
// execs; on failure writes the errno value to errFd and exits. Only async-signal-safe calls: the
// daemon has other threads, whose locks the fork copied in whatever state they were.
[[noreturn]] void execAs(const Credentials* c, int deathSignal, pid_t parent,
                         const std::vector<StreamAction>& streams, const char* dir,
                         char* const* candidates, char** argv, char** env, int errFd) {
  auto fail = [errFd](int err) { failChild(errFd, err); };
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction old {};
    if (::sigaction(sig, nullptr, &old) != 0) continue;
    bool handled = old.sa_handler != SIG_DFL && old.sa_handler != SIG_IGN;
    if (handled || (sig == SIGPIPE && old.sa_handler == SIG_IGN)) ::sigaction(sig, &dfl, nullptr);
  }
  if (c != nullptr) {
    if (int err = SetCredentials(*c); err != 0) fail(err);
  }
  if (deathSignal != 0) {
    if (int err = SetParentDeathSignal(deathSignal, parent); err != 0) fail(err);
  }
  for (const StreamAction& a : streams) {
    if (a.path != nullptr) {
      int fd = ::open(a.path, a.flags, kStreamFileMode);
      if (fd < 0) fail(errno);
      if (fd != a.target) {
        if (::dup2(fd, a.target) < 0) fail(errno);
        ::close(fd);
      }
    } else if (a.source == a.target) {
      if (::fcntl(a.target, F_SETFD, 0) < 0) fail(errno);
    } else if (::dup2(a.source, a.target) < 0) {
      fail(errno);
    }
  }
  if (dir != nullptr && ::chdir(dir) != 0) fail(errno);
  if (int err = MarkDescriptorsCloseOnExec(); err != 0) fail(err);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  int err = ENOENT;
  for (char* const* p = candidates; *p != nullptr; ++p) {
    ::execve(*p, argv, env);
    if (errno == EACCES) {
      err = EACCES;
    } else if (errno != ENOENT && errno != ENOTDIR) {
      fail(errno);
    }
  }
  failChild(errFd, err);
}

// Starts the child with fork and exec, as the user c (nullptr: the daemon's) and with the
// options' parent-death signal: posix_spawn can do neither.
Result<pid_t> forkAs(const Credentials* c, const std::vector<StreamAction>& streams,
                     const ChildOptions& options, char** argv, char** env) {
  std::vector<std::string> candidateTexts = programCandidates(options.program);
  std::vector<char*> candidates = pointers(candidateTexts);
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return std::unexpected(Error::FromErrno(errno, "pipe"));
  UniqueFd readEnd(ends[0]);
  // Above the standard streams, which the child replaces.
  UniqueFd writeEnd(::fcntl(ends[1], F_DUPFD_CLOEXEC, 3));
  ::close(ends[1]);
  if (!writeEnd) return std::unexpected(Error::FromErrno(errno, "fcntl"));

  // No signal handler of the daemon may run in the child before it has reset them.
  sigset_t all, previous;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid == 0) {
    execAs(c, options.parentDeathSignal, parent, streams, options.dir.empty() ? nullptr : options.dir.c_str(), candidates.data(),
           argv, env, writeEnd.Get());
  }
  int forkErr = errno;
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (pid < 0) return std::unexpected(Error::FromErrno(forkErr, "fork"));
  writeEnd.Reset();

  int childErr = 0;
  ssize_t n;
  while ((n = ::read(readEnd.Get(), &childErr, sizeof childErr)) < 0 && errno == EINTR) {
  }
  if (n <= 0) return pid;  // exec closed the pipe
  int status;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return std::unexpected(Error::FromErrno(childErr));
}

// Runs start on the thread that starts every child with a parent-death signal. That signal comes
// when the forking thread ends, and the callers come from threads that may end while the daemon
// runs on (a blocking-pool thread, a reload's): this one is never ended, and its state is never
// freed, so it lasts until the process exits.
Result<pid_t> onLauncherThread(const std::function<Result<pid_t>()>& start) {
  struct Launcher {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::function<void()>> jobs;
  };
  static Launcher* launcher = [] {
    auto* l = new Launcher;
    std::thread([l] {
      for (;;) {
        std::unique_lock lock(l->mu);
        l->cv.wait(lock, [l] { return !l->jobs.empty(); });
        std::function<void()> job = std::move(l->jobs.front());
        l->jobs.pop_front();
        lock.unlock();
        job();
      }
    }).detach();
    return l;
  }();
  std::promise<Result<pid_t>> result;
  {
    std::lock_guard lock(launcher->mu);
    launcher->jobs.emplace_back([&] { result.set_value(start()); });
  }
  launcher->cv.notify_one();
  return result.get_future().get();
}

// The user database's entry for uid (byName empty) or for byName; nullopt when it has none.
Result<std::optional<Credentials>> lookUser(uid_t uid, const char* byName) {
  struct passwd entry {};
  struct passwd* found = nullptr;
  std::vector<char> buffer(16384);
  int rc = byName != nullptr
               ? ::getpwnam_r(byName, &entry, buffer.data(), buffer.size(), &found)
               : ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found);
  if (rc != 0) return std::unexpected(Error::FromErrno(rc, "look up user"));
  if (found == nullptr) return std::nullopt;
  auto groups = GroupsOfUser(entry.pw_name, entry.pw_gid);
  if (!groups) return std::unexpected(groups.error());
  return Credentials{entry.pw_uid, entry.pw_gid, std::move(*groups)};
}

}  // namespace

Result<std::optional<Credentials>> CredentialsOfFolderOwner(const std::string& path) {
  if (::geteuid() != 0) return std::nullopt;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(Error::FromErrno(errno, "stat " + path));
  if (st.st_uid == 0) {
    constexpr uid_t kNobody = 65534;
    auto nobody = lookUser(0, "nobody");
    if (!nobody) return std::unexpected(nobody.error());
    if (*nobody && (*nobody)->uid != 0) return nobody;
    return Credentials{kNobody, kNobody, {kNobody}};
  }
  auto owner = lookUser(st.st_uid, nullptr);
  if (!owner) return std::unexpected(owner.error());
  if (*owner) return owner;
  return Credentials{st.st_uid, st.st_gid, {st.st_gid}};
}

// Exit code 3 gives code 3 and signal 0; death by SIGKILL gives code -1 and signal 9.
ExitStatus ExitStatusOf(int waitStatus) {
  ExitStatus status;
  if (WIFEXITED(waitStatus)) {
    status.code = WEXITSTATUS(waitStatus);
  } else if (WIFSIGNALED(waitStatus)) {
    status.signal = WTERMSIG(waitStatus);
  }
  return status;
}

Result<std::unique_ptr<ChildProcess>> ChildProcess::Start(asio::any_io_executor executor,
                                                          const ChildOptions& options) {
  std::string context = "start " + options.program;
  Fds fds;
  std::vector<StreamAction> actions;
  int outEnd = -1, errEnd = -1, unused = -1;
  for (auto [stream, target, readEnd] : {std::tuple{&options.in, 0, &unused},
                                         std::tuple{&options.out, 1, &outEnd},
                                         std::tuple{&options.err, 2, &errEnd}}) {
    auto action = streamAction(*stream, target, fds, *readEnd);
    if (!action) return std::unexpected(action.error().Wrap(context));
    actions.push_back(*action);
  }

  std::vector<std::string> argTexts{options.program};
  argTexts.insert(argTexts.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv = pointers(argTexts);
  std::vector<std::string> envTexts = options.env.value_or(std::vector<std::string>{});
  std::vector<char*> envp = pointers(envTexts);
  char** env = options.env ? envp.data() : environ;

  const Credentials* credentials = options.credentials ? &*options.credentials : nullptr;
  auto forked = [&] { return forkAs(credentials, actions, options, argv.data(), env); };
  auto pid = options.parentDeathSignal != 0 ? onLauncherThread(forked)
             : credentials != nullptr       ? forked()
                                            : spawn(actions, options, argv.data(), env);
  if (!pid) return std::unexpected(pid.error().Wrap(context));

  auto watch = WatchChild(executor, *pid);
  if (!watch) {
    ::kill(*pid, SIGKILL);
    int status;
    while (::waitpid(*pid, &status, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(watch.error().Wrap(context));
  }
  std::unique_ptr<ChildProcess> child(new ChildProcess(*pid, std::move(*watch)));
  if (outEnd >= 0) child->stdout_ = std::make_unique<PipeReader>(executor, fds.Release(outEnd));
  if (errEnd >= 0) child->stderr_ = std::make_unique<PipeReader>(executor, fds.Release(errEnd));
  return child;
}

ChildProcess::ChildProcess(pid_t pid, std::unique_ptr<Watch> watch)
    : pid_(pid), watch_(std::move(watch)) {}

ChildProcess::~ChildProcess() {
  // Without a recorded status the child still has to be reaped. The reaping blocks this thread, so
  // SIGKILL goes first to keep the wait short.
  if (status_) return;
  (void)watch_->Signal(SIGKILL);
  watch_->ReapBlocking();
}

asio::awaitable<Result<ExitStatus>> ChildProcess::Wait() {
  if (status_) co_return *status_;
  auto status = co_await watch_->WaitExit();
  // A failed wait leaves status_ empty, so the destructor still kills and reaps.
  if (status) status_ = *status;
  co_return status;
}

Result<void> ChildProcess::Signal(int sig) {
  if (status_) return Fail(ErrorKind::kNotExist, "process already finished");
  return watch_->Signal(sig);
}

asio::awaitable<Result<ExitStatus>> ChildProcess::Kill(std::chrono::milliseconds grace) {
  if (status_) co_return *status_;
  (void)Signal(SIGTERM);
  auto ended = co_await WithTimeout(Wait(), grace);
  // Only a timeout leads to SIGKILL: an exit within grace, or another wait error, is returned as
  // it is. The second Wait has no time limit.
  if (ended || !ended.error().Is(ErrTimeout)) co_return ended;
  (void)Signal(SIGKILL);
  co_return co_await Wait();
}

}  // namespace core
