#include "filemanager/hooks.h"

#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/file_util.h"
#include "filemanager/storage.h"
#include "testing/util.h"

namespace filemanager {
namespace {

namespace asio = boost::asio;
using core::testing::RunTask;
using core::testing::TempDir;

TEST(SplitCommandTest, Table) {
  struct Case {
    std::string in;
    std::vector<std::string> words;
    // Empty when the split must succeed; otherwise the exact error text, and words is not looked
    // at.
    std::string error;
  } cases[] = {
      {"ls -l  /tmp", {"ls", "-l", "/tmp"}, ""},
      {"  echo\t'a  b' \"c d\"  ", {"echo", "a  b", "c d"}, ""},
      {R"(echo "a \"q\" \$x \n" 'it\s')", {"echo", R"(a "q" $x \n)", R"(it\s)"}, ""},
      {R"(a\ b c\\d)", {"a b", R"(c\d)"}, ""},
      {R"(x"y"'z' "")", {"xyz", ""}, ""},
      {"$HOME; rm -rf /", {"$HOME;", "rm", "-rf", "/"}, ""},  // no expansion, no lists
      {"", {}, ""},
      {"echo 'open", {}, "Unterminated single-quoted string"},
      {"echo \"open", {}, "Unterminated double-quoted string"},
      {"echo \\", {}, "Unterminated backslash-escape"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = SplitCommandAndArgs(c.in);
    if (!c.error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), c.error);
    } else {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(*got, c.words);
    }
  }
}

TEST(ParseCommandTest, ShellListAndSearchPath) {
  Settings s;
  // With no shell list the text is split into words, and the program stays as typed: "true", not
  // the path found for it.
  auto plain = ParseCommand(s, "true --x");
  ASSERT_TRUE(plain) << plain.error().text();
  EXPECT_EQ(*plain, (std::vector<std::string>{"true", "--x"}));
  auto missing = ParseCommand(s, "no-such-program-here a");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(),
            "exec: \"no-such-program-here\": executable file not found in $PATH");
  // Blanks alone split into no words, which leaves no program to run, so this is an error although
  // SplitCommandAndArgs accepts an empty text.
  EXPECT_FALSE(ParseCommand(s, "   "));
  EXPECT_FALSE(LookPath("/etc/passwd"));  // not executable
  EXPECT_TRUE(LookPath("/bin/sh"));

  // With a shell list, the quotes, "$FILE" and the pipe must reach the shell untouched as one last
  // argument.
  s.Shell = {"/bin/sh", "-c"};
  auto shell = ParseCommand(s, "echo \"$FILE\" | wc -c");
  ASSERT_TRUE(shell);
  EXPECT_EQ(*shell, (std::vector<std::string>{"/bin/sh", "-c", "echo \"$FILE\" | wc -c"}));
}

constexpr uid_t kOwner = 54321;
constexpr gid_t kOwnerGroup = 54322;

class HooksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = dir_.path() + "/home";
    ASSERT_TRUE(core::MkdirAll(home_, 0777));
    user_.Username = "ann";
    user_.Scope = "./ann";
    user_.Home = home_;
    // Writes its arguments and hook environment to the file named by its first argument.
    script_ = dir_.path() + "/record";
    ASSERT_TRUE(core::WriteFileAtomic(
        script_,
        "#!/bin/sh\nout=$1; shift\n"
        "echo \"$TRIGGER|$FILE|$DESTINATION|$SCOPE|$USERNAME|$*\" >> \"$out\"\n",
        0755));
    // The served folder belongs to a user who is not root: a root test runs the commands as it.
    if (::geteuid() == 0) {
      ASSERT_EQ(::chown(dir_.path().c_str(), kOwner, kOwnerGroup), 0);
    }
  }

  // Runs a hook around an action that notes it ran.
  core::Result<void> run(Settings settings, std::string event, std::string path,
                         std::string destination, bool* ran,
                         std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    Runner runner(std::move(settings), dir_.path(), limit);
    return RunTask([&]() -> asio::awaitable<core::Result<void>> {
      Runner::Action action = [ran]() -> asio::awaitable<core::Result<void>> {
        *ran = true;
        co_return core::Result<void>{};
      };
      co_return co_await runner.RunHook(action, event, path, destination, user_);
    });
  }

  TempDir dir_;
  std::string home_;
  std::string script_;
  User user_;
};

TEST_F(HooksTest, BeforeAndAfterWithEnvironment) {
  Settings s;
  std::string log = dir_.path() + "/log";
  // The single quotes make "two words" one argument; the script's "$*" joins its arguments with
  // blanks, so the log shows "one two words".
  s.Commands["before_copy"] = {script_ + " " + log + " one 'two words'"};
  s.Commands["after_copy"] = {script_ + " " + log + " after"};
  s.Commands["before_delete"] = {"false"};
  bool ran = false;
  ASSERT_TRUE(run(s, "copy", "/a.txt", "/b/c.txt", &ran));
  EXPECT_TRUE(ran);
  EXPECT_EQ(*core::ReadFile(log),
            "before_copy|" + home_ + "/a.txt|" + home_ + "/b/c.txt|./ann|ann|one two words\n" +
                "after_copy|" + home_ + "/a.txt|" + home_ + "/b/c.txt|./ann|ann|after\n");

  // Reset, because the copy above left it true and would hide whether the delete action ran.
  ran = false;
  auto failed = run(s, "delete", "/a.txt", "", &ran);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "exit status 1");
  EXPECT_FALSE(ran);  // the action never ran

  ran = false;
  EXPECT_TRUE(run(s, "upload", "/x", "", &ran));  // no commands for the event
  EXPECT_TRUE(ran);
}

TEST_F(HooksTest, ShellListGetsTheWholeText) {
  Settings s;
  std::string out = dir_.path() + "/shell";
  s.Shell = {"/bin/sh", "-c"};
  // Redirection and "&&" work only because the shell gets the whole text; split into words they
  // would be plain arguments to echo.
  s.Commands["after_rename"] = {"echo \"$DESTINATION\" > " + out + " && echo second >> " + out};
  bool ran = false;
  ASSERT_TRUE(run(s, "rename", "/a", "", &ran));
  EXPECT_EQ(*core::ReadFile(out), home_ + "\nsecond\n");  // empty destination: the home
}

TEST_F(HooksTest, NonBlockingCommandIsNotAwaited) {
  Settings s;
  std::string log = dir_.path() + "/bg";
  std::string slow = dir_.path() + "/slow";
  ASSERT_TRUE(core::WriteFileAtomic(slow, "#!/bin/sh\necho \"$*\" > \"$1\"\nexec sleep 30\n", 0755));
  s.Commands["before_upload"] = {slow + " " + log + " x &"};
  Runner runner(s, dir_.path());
  bool ran = false;
  auto r = RunTask([&]() -> asio::awaitable<core::Result<void>> {
    Runner::Action action = [&]() -> asio::awaitable<core::Result<void>> {
      ran = true;
      co_return core::Result<void>{};
    };
    auto result = co_await runner.RunHook(action, "upload", "/f", "", user_);
    // The command keeps running; wait (bounded) for the line it wrote.
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (int i = 0; i < 500 && !core::Exists(log); ++i) {
      timer.expires_after(std::chrono::milliseconds(10));
      co_await timer.async_wait(asio::use_awaitable);
    }
    co_return result;
  });
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(ran);
  auto line = core::ReadFile(log);
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, log + " x\n");  // the "&" is not an argument
}

// Under root the commands run as the served folder's owner; a folder root owns gives "nobody".
TEST_F(HooksTest, CommandsRunAsTheServedFolderOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "only a root daemon changes the user";
  Settings s;
  s.Shell = {"/bin/sh", "-c"};
  std::string out = dir_.path() + "/id";
  s.Commands["after_upload"] = {"echo $(id -u) $(id -g) > " + out};
  bool ran = false;
  ASSERT_TRUE(run(s, "upload", "/f", "", &ran));
  EXPECT_EQ(*core::ReadFile(out), "54321 54322\n");

  struct passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  ASSERT_EQ(::chown(dir_.path().c_str(), 0, 0), 0);
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0777), 0);
  ASSERT_EQ(::unlink(out.c_str()), 0);
  ASSERT_TRUE(run(s, "upload", "/f", "", &ran));
  EXPECT_EQ(*core::ReadFile(out),
            std::to_string(nobody->pw_uid) + " " + std::to_string(nobody->pw_gid) + "\n");

  // No owner to run as: the command does not run at all.
  ASSERT_EQ(::rename(dir_.path().c_str(), (dir_.path() + ".gone").c_str()), 0);
  auto failed = run(s, "upload", "/f", "", &ran);
  ASSERT_EQ(::rename((dir_.path() + ".gone").c_str(), dir_.path().c_str()), 0);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().Is(core::ErrNotExist)) << failed.error().text();
}

TEST_F(HooksTest, HangingCommandIsEndedAtTheLimit) {
  Settings s;
  s.Commands["before_save"] = {"sleep 30"};
  bool ran = false;
  // 200 ms is far below the 30 seconds of sleep, so only the limit can end the command. A timeout
  // counts as a failed before-command, which is why the action must not run.
  auto r = run(s, "save", "/f", "", &ran, std::chrono::milliseconds(200));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().IsKind(core::ErrorKind::kTimeout)) << r.error().text();
  EXPECT_FALSE(ran);
}

TEST(FullPathTest, StaysInsideTheHome) {
  TempDir dir;
  std::string home = dir.path() + "/home";
  ASSERT_TRUE(core::MkdirAll(home + "/sub", 0777));
  ASSERT_TRUE(core::MkdirAll(dir.path() + "/outside", 0777));
  ASSERT_EQ(::symlink("sub", (home + "/in").c_str()), 0);
  ASSERT_EQ(::symlink((home + "/sub").c_str(), (home + "/abs-in").c_str()), 0);
  ASSERT_EQ(::symlink("../outside", (home + "/out").c_str()), 0);
  ASSERT_EQ(::symlink((dir.path() + "/outside/new").c_str(), (home + "/dangling").c_str()), 0);
  ASSERT_EQ(::symlink("missing/../../../outside", (home + "/tricky").c_str()), 0);
  User u;
  u.Home = home;

  struct Case {
    const char* path;
    std::string want;  // empty: refused
  } cases[] = {
      {"/", home},
      {"", home},
      {"../../etc/passwd", home + "/etc/passwd"},
      {"sub/../sub/f", home + "/sub/f"},
      {"in/f", home + "/sub/f"},
      {"abs-in/f", home + "/sub/f"},
      {"in", home + "/in"},  // the link itself, to remove or rename it
      {"new/deeper", home + "/new/deeper"},
      {"out", ""},
      {"out/f", ""},
      {"dangling", ""},
      {"tricky/f", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto got = FullPath(u, c.path);
    if (c.want.empty()) {
      ASSERT_FALSE(got) << *got;
      EXPECT_TRUE(got.error().IsKind(core::ErrorKind::kPermission)) << got.error().text();
    } else {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(*got, c.want);
    }
  }
  EXPECT_FALSE(FullPath(User{}, "x"));
}

}  // namespace
}  // namespace filemanager
