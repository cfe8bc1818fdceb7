#include "core/child_process.h"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "core/file_util.h"
#include "core/timeout.h"
#include "testing/util.h"

namespace core {
namespace {

using namespace std::chrono_literals;
using testing::RunTask;
using testing::TempDir;
using testing::TempFile;

ChildOptions shell(std::string script) {
  ChildOptions options;
  options.program = "/bin/sh";
  options.args = {"-c", std::move(script)};
  options.out = ChildStream::Pipe();
  return options;
}

struct Outcome {
  Result<ExitStatus> status = ExitStatus{};
  std::string out;
};

// Runs the child to its end, collecting its piped standard output.
Outcome run(const ChildOptions& options) {
  // The lambda captures options by reference, which holds because RunTask hands back the finished
  // Outcome before run returns.
  return RunTask([&]() -> asio::awaitable<Outcome> {
    auto child = ChildProcess::Start(co_await asio::this_coro::executor, options);
    EXPECT_TRUE(child) << child.error().text();
    if (!child) co_return Outcome{std::unexpected(child.error()), ""};
    Outcome outcome;
    if (auto reader = (*child)->TakeStdout()) {
      // Output is read to its end before Wait: a child that fills the pipe would block on writing
      // and never exit. The limit passed is 1 << 20, or 1048576 bytes.
      auto all = co_await ReadAll(*reader, 1 << 20);
      EXPECT_TRUE(all) << all.error().text();
      if (all) outcome.out = *all;
    }
    outcome.status = co_await (*child)->Wait();
    co_return outcome;
  });
}

TEST(ChildProcessTest, ExitStatusAndSignal) {
  struct Case {
    const char* script;
    // A child ended by a signal has no exit code, so code is expected to be -1 there; a normal
    // exit has signal 0.
    int code, signal;
  } cases[] = {
      {"exit 0", 0, 0},
      {"exit 3", 3, 0},
      {"kill -9 $$", -1, SIGKILL},
      // The daemon ignores SIGPIPE; its children must not.
      {"kill -PIPE $$", -1, SIGPIPE},
  };
  ::signal(SIGPIPE, SIG_IGN);
  // An ignored signal stays ignored across exec, so with SIGPIPE ignored in this process the last
  // case passes only if the start restores the default action in the child.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    Outcome o = run(shell(c.script));
    ASSERT_TRUE(o.status) << o.status.error().text();
    EXPECT_EQ(o.status->code, c.code);
    EXPECT_EQ(o.status->signal, c.signal);
  }
}

TEST(ChildProcessTest, EnvironmentDirectoryAndOutput) {
  TempDir dir;
  ChildOptions options = shell("echo \"$GREETING\"; pwd; echo oops >&2");
  options.env = std::vector<std::string>{"GREETING=hello there"};
  options.dir = dir.path();
  TempFile log;
  options.err = ChildStream::Fd(log.fd());
  Outcome o = run(options);
  ASSERT_TRUE(o.status);
  EXPECT_TRUE(o.status->Success());
  EXPECT_EQ(o.out, "hello there\n" + dir.path() + "\n");
  EXPECT_EQ(log.Contents(), "oops\n");

  // Output to a file is appended; input from a file.
  std::string file = dir.path() + "/out.txt";
  std::ofstream(dir.path() + "/in.txt") << "from a file\n";
  ChildOptions cat = shell("cat; echo more");
  cat.in = ChildStream::File(dir.path() + "/in.txt");
  cat.out = ChildStream::File(file);
  mode_t mask = ::umask(0);  // the daemon's mask: the mode asked for is the mode made
  ASSERT_TRUE(run(cat).status);
  ::umask(mask);
  ASSERT_TRUE(run(cat).status);
  std::ifstream in(file);
  std::string text(std::istreambuf_iterator<char>(in), {});
  EXPECT_EQ(text, "from a file\nmore\nfrom a file\nmore\n");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u) << "a log file others may read, not change";
}

// The daemon's own standard output as the child's standard error, beside a piped standard
// output: the diagnostics stay out of the pipe.
TEST(ChildProcessTest, StandardStreamCopiesAreTheParents) {
  ChildOptions options = shell("echo out; echo diagnostics >&2");
  options.err = ChildStream::Fd(1);
  Outcome o = run(options);
  ASSERT_TRUE(o.status);
  EXPECT_EQ(o.out, "out\n");
}

TEST(ChildProcessTest, DescriptorsAreNotInherited) {
  // A descriptor without close-on-exec, as a careless library would leave it.
  int leaky = ::fcntl(::open("/dev/null", O_RDONLY), F_DUPFD, 50);
  // F_DUPFD returns the lowest free number from 50 up, with close-on-exec clear, so a plain exec
  // would pass it on. The shell's ls looks for that number among its own descriptors and fails
  // when it is absent, which prints "clean".
  ASSERT_GE(leaky, 50);
  ChildOptions options =
      shell("ls /proc/self/fd/" + std::to_string(leaky) + " >/dev/null 2>&1 && echo leaked || echo clean");
  Outcome o = run(options);
  EXPECT_EQ(o.out, "clean\n");
  ::close(leaky);
}

TEST(ChildProcessTest, MissingProgramFails) {
  ChildOptions options;
  options.program = "/nonexistent/program";
  RunTask([&]() -> asio::awaitable<void> {
    // A program that cannot be executed must make Start itself fail, not yield a child that exits
    // with an error code.
    auto child = ChildProcess::Start(co_await asio::this_coro::executor, options);
    EXPECT_FALSE(child);
    if (!child) {
      EXPECT_TRUE(child.error().IsKind(ErrorKind::kNotExist)) << child.error().text();
    }
  });
}

// Kill asks first (SIGTERM), and forces (SIGKILL) a child that ignores the request.
TEST(ChildProcessTest, KillTermsThenForces) {
  struct Case {
    const char* script;
    int signal;
  } cases[] = {
      {"exec sleep 30", SIGTERM},
      {"trap '' TERM; echo ready; while :; do sleep 1; done", SIGKILL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    RunTask([&]() -> asio::awaitable<void> {
      auto child = ChildProcess::Start(co_await asio::this_coro::executor, shell(c.script));
      EXPECT_TRUE(child);
      if (!child) co_return;
      auto out = (*child)->TakeStdout();
      if (c.signal == SIGKILL) {
        char buf[6];
        EXPECT_TRUE(co_await BufferedReader(*out).ReadFull(asio::buffer(buf)));  // trap is set
      }
      auto start = std::chrono::steady_clock::now();
      auto status = co_await (*child)->Kill(200ms);
      EXPECT_TRUE(status) << status.error().text();
      if (status) {
        EXPECT_EQ(status->signal, c.signal);
      }
      EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
      EXPECT_FALSE((*child)->Signal(SIGTERM)) << "a reaped child is not signalled";
    });
  }
}

#ifdef __linux__
// The parent-death signal comes when the forking thread ends: a child asked for it must outlive
// the thread that called Start, which here ends at once.
TEST(ChildProcessTest, ParentDeathSignalOutlivesTheStartingThread) {
  RunTask([&]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    ChildOptions options = shell("exec sleep 30");
    options.parentDeathSignal = SIGKILL;
    Result<std::unique_ptr<ChildProcess>> child = std::unexpected(ErrTimeout);
    std::thread([&] { child = ChildProcess::Start(executor, options); }).join();
    EXPECT_TRUE(child) << child.error().text();
    if (!child) co_return;
    auto ended = co_await WithTimeout((*child)->Wait(), 500ms);
    EXPECT_FALSE(ended) << "the child ended with the starting thread";
    auto status = co_await (*child)->Kill(200ms);
    EXPECT_TRUE(status);
  });
}
#endif

// A root daemon runs a child as the given user: groups, group and user are all taken before the
// child opens its files or enters its folder.
TEST(ChildProcessTest, RunsAsTheGivenUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing the user needs root";
  TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0711), 0);
  std::string own = dir.path() + "/own", closed = dir.path() + "/closed";
  ASSERT_EQ(::mkdir(own.c_str(), 0700), 0);
  ASSERT_EQ(::chown(own.c_str(), 54321, 54322), 0);
  ASSERT_EQ(::mkdir(closed.c_str(), 0700), 0);
  ChildOptions options = shell("id -u; id -g; id -G; pwd; echo made > file");
  options.credentials = Credentials{54321, 54322, {54322, 54323}};
  options.dir = own;
  Outcome o = run(options);
  ASSERT_TRUE(o.status);
  EXPECT_TRUE(o.status->Success());
  EXPECT_EQ(o.out, "54321\n54322\n54322 54323\n" + own + "\n");
  struct stat st;
  ASSERT_EQ(::stat((own + "/file").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 54321u);

  // A root-only folder is closed to that user: its output file there cannot be opened, a
  // program there cannot be run, and it cannot be the working folder.
  ChildOptions output = shell("true");
  output.credentials = options.credentials;
  output.out = ChildStream::File(closed + "/out.txt");
  ChildOptions program;
  program.program = closed + "/prog";
  program.credentials = options.credentials;
  ASSERT_EQ(::symlink("/bin/true", program.program.c_str()), 0);
  ChildOptions folder = shell("true");
  folder.credentials = options.credentials;
  folder.dir = closed;
  for (const ChildOptions* c : {&output, &program, &folder}) {
    RunTask([&]() -> asio::awaitable<void> {
      auto child = ChildProcess::Start(co_await asio::this_coro::executor, *c);
      EXPECT_FALSE(child);
      if (!child) {
        EXPECT_TRUE(child.error().IsKind(ErrorKind::kPermission)) << child.error().text();
      }
    });
  }
  EXPECT_FALSE(Exists(closed + "/out.txt"));

  // Looked up on PATH, and a missing program, as without credentials.
  ChildOptions looked;
  looked.program = "true";
  looked.credentials = options.credentials;
  Outcome lookedUp = run(looked);
  ASSERT_TRUE(lookedUp.status);
  EXPECT_TRUE(lookedUp.status->Success());
  ChildOptions missing = looked;
  missing.program = "/nonexistent/program";
  RunTask([&]() -> asio::awaitable<void> {
    auto child = ChildProcess::Start(co_await asio::this_coro::executor, missing);
    EXPECT_FALSE(child);
    if (!child) {
      EXPECT_TRUE(child.error().IsKind(ErrorKind::kNotExist)) << child.error().text();
    }
  });
}

TEST(ChildProcessTest, CredentialsOfFolderOwner) {
  TempDir dir;
  if (::geteuid() != 0) {
    auto none = CredentialsOfFolderOwner(dir.path());
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none) << "a daemon that is not root runs its children as itself";
    return;
  }
  struct passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  struct Case {
    uid_t owner;
    gid_t group;
    uid_t uid;
    gid_t gid;
  } cases[] = {
      {0, 0, nobody->pw_uid, nobody->pw_gid},            // root's folder: never root
      {nobody->pw_uid, 0, nobody->pw_uid, nobody->pw_gid},  // a known user: its own group
      {54321, 54322, 54321, 54322},                     // unknown to the database
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.owner);
    ASSERT_EQ(::chown(dir.path().c_str(), c.owner, c.group), 0);
    auto got = CredentialsOfFolderOwner(dir.path());
    ASSERT_TRUE(got) << got.error().text();
    ASSERT_TRUE(*got);
    EXPECT_EQ((*got)->uid, c.uid);
    EXPECT_EQ((*got)->gid, c.gid);
    EXPECT_THAT((*got)->groups, ::testing::Contains(c.gid));
  }
  auto missing = CredentialsOfFolderOwner(dir.path() + "/missing");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrNotExist));
}

}  // namespace
}  // namespace core
