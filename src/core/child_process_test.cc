/*
 * Runs real /bin/sh children through ChildProcess and checks what they report: exit codes and
 * signals, environment, directory, redirected streams, closed descriptors, a failed start and a
 * forced kill. Most cases build options with shell() and pass them to run(), which starts the
 * child, drains its output and then waits for it. The kill test drives the child itself because it
 * must act while the child is still running.
 */
#include "core/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>

#include "core/test_util.h"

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
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the child reads it.
  std::ofstream(dir.path() + "/in.txt") << "from a file\n";
  ChildOptions cat = shell("cat; echo more");
  cat.in = ChildStream::File(dir.path() + "/in.txt");
  cat.out = ChildStream::File(file);
  // Run twice on purpose: the doubled text expected below shows that the second run neither
  // truncated nor overwrote the first one's output.
  ASSERT_TRUE(run(cat).status);
  ASSERT_TRUE(run(cat).status);
  std::ifstream in(file);
  std::string text(std::istreambuf_iterator<char>(in), {});
  EXPECT_EQ(text, "from a file\nmore\nfrom a file\nmore\n");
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
  // In the first script exec replaces the shell, so SIGTERM reaches sleep directly. The second
  // ignores SIGTERM, and an ignored signal is inherited by its sleep too, so only SIGKILL ends the
  // loop.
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
        // Exactly "ready" and its newline. Killing before this arrives could hit the shell before
        // its trap is in place, and it would then die of SIGTERM.
        char buf[6];
        EXPECT_TRUE(co_await BufferedReader(*out).ReadFull(asio::buffer(buf)));  // trap is set
      }
      auto start = std::chrono::steady_clock::now();
      auto status = co_await (*child)->Kill(200ms);
      EXPECT_TRUE(status) << status.error().text();
      if (status) {
        EXPECT_EQ(status->signal, c.signal);
      }
      // Well below the 30 seconds the first child would sleep, so a Kill that merely waited for a
      // natural end would fail here.
      EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
      EXPECT_FALSE((*child)->Signal(SIGTERM)) << "a reaped child is not signalled";
    });
  }
}

}  // namespace
}  // namespace core
