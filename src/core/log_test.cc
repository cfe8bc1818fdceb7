/*
 * Checks the text of log lines at three depths: how a single value is quoted, how a whole line is
 * put together from a fixed instant, and what a Logger writes to a descriptor. The formatting
 * tests compare strings directly, with the time zone pinned where the timestamp is compared. The
 * Logger tests send output to a temporary file and read it back, so level filtering, locking and
 * the fatal exit are judged by what reached the descriptor. The small fixture functions at the top
 * return their own source locations, which the caller tests feed to the formatter.
 */
#include "core/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "testing/util.h"

// Functions of several shapes whose source locations the caller fields are checked against.
namespace caller_fixture {

// Holds the line number of Free, taken as one past its own, so the two must stay on adjacent
// lines: anything put between them makes the expected file position wrong.
constexpr int kFreeLine = __LINE__ + 1;
std::source_location Free(int, const char**) { return std::source_location::current(); }

// Each member gives the compiler a differently shaped signature (static, ref-qualified, call
// operator, conversion), and the expected names keep only the qualified name. Const is callable
// only on an rvalue, hence the temporary at its call.
struct Widget {
  static std::source_location Static() { return std::source_location::current(); }
  std::source_location Const() const&& { return std::source_location::current(); }
  std::source_location operator()(int) const { return std::source_location::current(); }
  operator std::source_location() const { return std::source_location::current(); }
};

// Having T in both the return type and the parameter puts template details into the compiler's
// function name; the expected result carries none of them.
template <typename T>
std::pair<std::source_location, T> Template(T v) {
  return {std::source_location::current(), v};
}

// The location is taken inside the closure, not in Lambda itself, so the expected name has a
// further "<lambda>" part.
std::source_location Lambda() {
  return [](int) { return std::source_location::current(); }(1);
}

}  // namespace caller_fixture

namespace core {
namespace {

using testing::ScopedTimeZone;
using testing::TempFile;

// Returns the lines without their line ends; empty text gives no lines. For "a\nb\n" start moves
// 0, 2, 4 and ends at the size. Text after the last line end fails the expectation and is left out
// of the result.
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
    lines.push_back(text.substr(start, nl - start));
  EXPECT_EQ(start, text.size()) << "text does not end with a line end";
  return lines;
}

// 2026-12-14 05:05:09 UTC.
const std::chrono::system_clock::time_point kInstant{std::chrono::seconds(1797224709)};

TEST(QuoteLogValueTest, QuotesAndEscapesWithBackslashes) {
  // An empty value stays bare, while a colon or an equals sign is enough to force quotes. The NUL
  // case passes its length because construction from a plain literal would stop at the NUL.
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "plain"},
      {"-._/@^+AZaz09", "-._/@^+AZaz09"},
      {"", ""},
      {"with blank", "\"with blank\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"back\\slash", "\"back\\\\slash\""},
      {"two\nlines", "\"two\\nlines\""},
      {"tab\tcr\r", "\"tab\\tcr\\r\""},
      {"bell\a", "\"bell\\a\""},
      {std::string("nul\0", 4), "\"nul\\x00\""},
      {"\x1b[0m\x7f", "\"\\x1b[0m\\x7f\""},
      {"host:port", "\"host:port\""},
      {"a=b", "\"a=b\""},
      // Printable non-ASCII text stays as it is, but still forces quotes.
      {"12.5µs", "\"12.5µs\""},
      {"日本", "\"日本\""},
      // Bytes that are not UTF-8 and invisible code points are escaped.
      {"bad\xff\xc3", "\"bad\\xff\\xc3\""},
      {"\xc2\x85", "\"\\u0085\""},
      {"\xe2\x80\xa8", "\"\\u2028\""},
  };
  for (const auto& [value, want] : cases) {
    EXPECT_EQ(QuoteLogValue(value), want) << value;
  }
}

TEST(FormatLogLineTest, WritesFixedKeysThenSortedFields) {
  // POSIX zone strings count westward, so "CST-8" lies eight hours east of UTC and 05:05:09 is
  // printed as 13:05:09+08:00.
  ScopedTimeZone tz("CST-8");
  const Error err = Error::FromErrno(EACCES, "mkdir /var/run/tarnwell");
  // The fields are passed out of order to show the sorting by key. The big value is the largest
  // 64-bit unsigned number, which a signed conversion would spoil.
  EXPECT_EQ(FormatLogLine(kInstant, Level::kError, "get ipc listener error", false, {},
                          {{"zeta", 7},
                           {"error", err},
                           {"alpha", ""},
                           {"ok", true},
                           {"big", std::uint64_t{18446744073709551615u}}}),
            "time=\"2026-12-14T13:05:09+08:00\" level=error msg=\"get ipc listener error\""
            " alpha= big=18446744073709551615 error=\"mkdir /var/run/tarnwell: Permission denied\""
            " ok=true zeta=7\n");

  // A zero offset is written as "Z", not "+00:00".
  ScopedTimeZone utc("UTC0");
  EXPECT_EQ(FormatLogLine(kInstant, Level::kDebug, "", false, {}, {}),
            "time=\"2026-12-14T05:05:09Z\" level=debug msg=\n");
}

TEST(FormatLogLineTest, NamesEveryLevel) {
  const std::pair<Level, std::string> cases[] = {{Level::kDebug, "debug"},
                                                 {Level::kInfo, "info"},
                                                 {Level::kWarning, "warning"},
                                                 {Level::kError, "error"},
                                                 {Level::kFatal, "fatal"}};
  for (const auto& [level, name] : cases) {
    EXPECT_NE(FormatLogLine(kInstant, level, "m", false, {}, {}).find(" level=" + name + " msg=m"),
              std::string::npos)
        << name;
  }
}

TEST(FormatLogLineTest, RenamesFieldsThatClashWithFixedKeys) {
  const std::string line = FormatLogLine(kInstant, Level::kInfo, "real", true, {},
                                         {{"msg", "fake"}, {"file", "f"}, {"a", "1"}});
  EXPECT_NE(line.find(" msg=real "), std::string::npos) << line;
  // The line end in the pattern proves that the renamed fields close the line, so no second copy
  // under the plain key follows them.
  EXPECT_NE(line.find(" a=1 fields.file=f fields.msg=fake\n"), std::string::npos) << line;
}

TEST(FormatLogLineTest, ReportsCallerFunctionAndLine) {
  // The fixture lives in this same source file, so the file name seen here is also the one Free
  // reports.
  const std::string file = std::source_location::current().file_name();
  const std::string line = FormatLogLine(kInstant, Level::kInfo, "m", true,
                                         caller_fixture::Free(0, nullptr), {{"k", "v"}});
  EXPECT_NE(line.find(" msg=m func=\"caller_fixture::Free\" file=\"" + file + ":" +
                      std::to_string(caller_fixture::kFreeLine) + "\" k=v\n"),
            std::string::npos)
      << line;

  // The entries built from a bare Widget() initialize a source_location, which runs the conversion
  // operator and so captures its name.
  const std::pair<std::source_location, std::string> cases[] = {
      {caller_fixture::Widget::Static(), "caller_fixture::Widget::Static"},
      {caller_fixture::Widget().Const(), "caller_fixture::Widget::Const"},
      {caller_fixture::Widget()(1), "caller_fixture::Widget::operator()"},
      // The type as the compiler spells it.
#if defined(__clang__)
      {caller_fixture::Widget(), "caller_fixture::Widget::operator source_location"},
#else
      {caller_fixture::Widget(), "caller_fixture::Widget::operator std::source_location"},
#endif
      {caller_fixture::Template(1).first, "caller_fixture::Template"},
      {caller_fixture::Lambda(), "caller_fixture::Lambda::<lambda>"},
  };
  // Matching from " func=" through " file=" pins the whole name: a leftover return type, parameter
  // list or qualifier would fail.
  for (const auto& [loc, want] : cases) {
    const std::string got = FormatLogLine(kInstant, Level::kInfo, "m", true, loc, {});
    EXPECT_NE(got.find(" func=\"" + want + "\" file="), std::string::npos)
        << loc.function_name() << " -> " << got;
  }
}

TEST(LoggerTest, WritesOnlyEnabledLevels) {
  TempFile out;
  Logger logger;
  logger.SetOutput(out.fd());
  logger.Debug("hidden by default");
  logger.Info("shown by default");
  logger.SetLevel(Level::kWarning);
  logger.Info("hidden");
  logger.Warning("warned", {{"n", 1}});
  logger.Error("failed");
  logger.SetLevel(Level::kDebug);
  logger.Debug("debugged");

  const auto lines = SplitLines(out.Contents());
  // Stops the test on a wrong count, since the checks below index the vector. Four of the six
  // calls pass: info at the default level, warning and error at kWarning, debug at kDebug.
  ASSERT_EQ(lines.size(), 4u) << out.Contents();
  EXPECT_NE(lines[0].find(" level=info msg=\"shown by default\""), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find(" level=warning msg=warned n=1"), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find(" level=error msg=failed"), std::string::npos) << lines[2];
  EXPECT_NE(lines[3].find(" level=debug msg=debugged"), std::string::npos) << lines[3];
  EXPECT_EQ(lines[0].find(" func="), std::string::npos) << "caller reporting is off by default";

  logger.SetReportCaller(true);
  logger.Info("with caller");
  // Only the start of the name is compared, because the rest is the name that the test macro gives
  // this function.
  EXPECT_NE(out.Contents().find("msg=\"with caller\" func=\"core::"), std::string::npos);
}

TEST(LoggerTest, ConcurrentLinesStayWhole) {
  TempFile out;
  Logger logger;
  logger.SetOutput(out.fd());
  constexpr int kThreads = 6, kLines = 40;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while earlier threads still run.
    threads.emplace_back([&logger, t] {
      // Longer than a pipe's atomic write size, so only the logger's lock keeps lines apart.
      const std::string payload(6000, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i) logger.Info(payload, {{"thread", t}});
    });
  }
  // All threads must finish before the file is read, or the count would be short.
  for (auto& th : threads) th.join();

  const auto lines = SplitLines(out.Contents());
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
  for (const std::string& line : lines) {
    const size_t at = line.find(" msg=");
    ASSERT_NE(at, std::string::npos);
    const char c = line[at + 5];
    // Recovers the writer from the first payload letter, 'c' standing for thread 2, and compares
    // the rest of the line. Bytes of another thread's line mixed in would break the match.
    ASSERT_EQ(line.substr(at),
              " msg=" + std::string(6000, c) + " thread=" + std::to_string(c - 'a'));
  }
}

TEST(LoggerDeathTest, FatalWritesLineRunsHookAndExits) {
  TempFile out;
  // The statement runs in a child process, so its exit does not end the test run; the parent sees
  // the child's output through the shared temporary file.
  EXPECT_EXIT(
      {
        Logger logger;
        logger.SetOutput(out.fd());
        logger.SetBeforeFatalExit([&out] {
          // The size leaves out the literal's terminating NUL, which would otherwise land in the
          // file after the line end and fail SplitLines.
          const char kHook[] = "hook ran\n";
          (void)!::write(out.fd(), kHook, sizeof kHook - 1);
        });
        logger.Fatal("cannot go on", {{"error", "boom"}});
      },
      ::testing::ExitedWithCode(1), "");
  const auto lines = SplitLines(out.Contents());
  // The order matters as well as the count: the fatal line has to be written before the hook runs,
  // so that a hook which drains a sink covers it.
  ASSERT_EQ(lines.size(), 2u) << out.Contents();
  EXPECT_NE(lines[0].find(" level=fatal msg=\"cannot go on\" error=boom"), std::string::npos);
  EXPECT_EQ(lines[1], "hook ran");
}

}  // namespace
}  // namespace core
