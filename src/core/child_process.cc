/*
 * Starts programs with posix_spawn and follows each child until it is reaped. Start turns the
 * options into file actions and attributes, spawns, sets up a watch on the pid and returns an
 * object that owns the watch and the parent's ends of the output pipes. Wait, Signal and Kill work
 * through that watch and share status_, which is set once a wait succeeds. From then on the pid
 * may belong to another process, so no more signals are sent.
 */
#include "core/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cerrno>
#include <utility>

#include "core/child_process_platform.h"
#include "core/timeout.h"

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

// Sets up standard stream target (0, 1 or 2) of the child; a pipe's reading end goes to readEnd.
Result<void> addStream(posix_spawn_file_actions_t& actions, const ChildStream& stream, int target,
                       Fds& fds, int& readEnd) {
  int rc = 0;
  switch (stream.kind) {
    case ChildStream::Kind::kNull:
      rc = ::posix_spawn_file_actions_addopen(&actions, target, "/dev/null", O_RDWR, 0);
      break;
    case ChildStream::Kind::kFile: {
      // With O_APPEND, output and error sent to the same path, each opened separately, add to the
      // file instead of overwriting each other.
      int flags = target == 0 ? O_RDONLY : O_WRONLY | O_CREAT | O_APPEND;
      rc = ::posix_spawn_file_actions_addopen(&actions, target, stream.path.c_str(), flags, 0666);
      break;
    }
    case ChildStream::Kind::kFd:
      rc = ::posix_spawn_file_actions_adddup2(&actions, stream.fd, target);
      break;
    case ChildStream::Kind::kPipe: {
      if (target == 0) return Fail(ErrorKind::kInvalid, "standard input cannot be a pipe");
      int ends[2];
      // Close-on-exec keeps both original ends out of started programs; the copy that dup2 makes
      // on target does not carry the flag.
      if (::pipe2(ends, O_CLOEXEC) != 0) return std::unexpected(Error::FromErrno(errno, "pipe"));
      fds.Add(ends[0]);
      fds.Add(ends[1]);
      readEnd = ends[0];
      rc = ::posix_spawn_file_actions_adddup2(&actions, ends[1], target);
      break;
    }
  }
  // These functions return the error number rather than setting errno.
  if (rc != 0) return std::unexpected(Error::FromErrno(rc, "posix_spawn_file_actions"));
  return {};
}

// The result points into texts, which must outlive it unchanged. Two texts give three entries, the
// last being the null that ends argv or envp.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (std::string& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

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
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  if (int rc = ::posix_spawn_file_actions_init(&actions); rc != 0) {
    return std::unexpected(Error::FromErrno(rc, context));
  }
  if (int rc = ::posix_spawnattr_init(&attr); rc != 0) {
    ::posix_spawn_file_actions_destroy(&actions);
    return std::unexpected(Error::FromErrno(rc, context));
  }
  // Declared only once both objects are initialised, which is why the failure just above destroys
  // actions by hand.
  struct Destroy {
    posix_spawn_file_actions_t& actions;
    posix_spawnattr_t& attr;
    ~Destroy() {
      ::posix_spawn_file_actions_destroy(&actions);
      ::posix_spawnattr_destroy(&attr);
    }
  } destroy{actions, attr};

  Fds fds;
  int outEnd = -1, errEnd = -1, unused = -1;
  for (auto [stream, target, readEnd] : {std::tuple{&options.in, 0, &unused},
                                         std::tuple{&options.out, 1, &outEnd},
                                         std::tuple{&options.err, 2, &errEnd}}) {
    if (auto added = addStream(actions, *stream, target, fds, *readEnd); !added) {
      return std::unexpected(added.error().Wrap(context));
    }
  }
  // File actions run in the order added, so relative stream paths are opened from the daemon's
  // directory, before this change takes effect.
  if (!options.dir.empty()) {
    if (int rc = ::posix_spawn_file_actions_addchdir_np(&actions, options.dir.c_str()); rc != 0) {
      return std::unexpected(Error::FromErrno(rc, context));
    }
  }
  // The daemon ignores SIGPIPE, and ignored signals stay ignored across exec.
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  // Must come before the flags are stored in attr, since it is handed them too, and after the
  // streams, whose source descriptors must still be open when they are duplicated.
  if (auto closed = CloseOtherDescriptors(actions, flags); !closed) {
    return std::unexpected(closed.error().Wrap(context));
  }
  sigset_t defaults, mask;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigemptyset(&mask);
  ::posix_spawnattr_setsigdefault(&attr, &defaults);
  ::posix_spawnattr_setsigmask(&attr, &mask);
  ::posix_spawnattr_setflags(&attr, flags);

  std::vector<std::string> argTexts{options.program};
  argTexts.insert(argTexts.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv = pointers(argTexts);
  std::vector<std::string> envTexts = options.env.value_or(std::vector<std::string>{});
  std::vector<char*> envp = pointers(envTexts);
  // An env that is present but empty gives the child an empty environment; only nullopt passes on
  // the daemon's.
  char** env = options.env ? envp.data() : environ;

  pid_t pid = -1;
  bool search = options.program.find('/') == std::string::npos;
  int rc = search ? ::posix_spawnp(&pid, options.program.c_str(), &actions, &attr, argv.data(), env)
                  : ::posix_spawn(&pid, options.program.c_str(), &actions, &attr, argv.data(), env);
  if (rc != 0) return std::unexpected(Error::FromErrno(rc, context));

  auto watch = WatchChild(executor, pid);
  // The child is already running here, so it is killed and reaped before the error is returned;
  // otherwise it would run on unowned and then stay a zombie.
  if (!watch) {
    ::kill(pid, SIGKILL);
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(watch.error().Wrap(context));
  }
  std::unique_ptr<ChildProcess> child(new ChildProcess(pid, std::move(*watch)));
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
