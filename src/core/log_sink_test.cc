#include "core/log_sink.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "core/log.h"
#include "testing/util.h"

namespace core {
namespace {

using testing::TempFile;

using namespace std::chrono_literals;


// Both ends of a pipe, closed on destruction.
struct Pipe {
  Pipe() { EXPECT_EQ(::pipe(fds), 0); }
  ~Pipe() {
    for (int fd : fds)
      if (fd >= 0) ::close(fd);
  }
  // -1 marks an end that is not open. The destructor skips it, so a test that closes an end by
  // hand sets it to -1 to avoid a second close.
  int fds[2] = {-1, -1};
};

// A write may accept only part of the data, hence the loop. A failing ASSERT returns from this
// helper alone; the calling test goes on.
void WriteAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    ASSERT_GT(n, 0);
    done += static_cast<size_t>(n);
  }
}

// Reads from fd until `size` bytes arrived or the deadline passed.
std::string ReadFor(int fd, size_t size, std::chrono::milliseconds max = 5s) {
  const auto deadline = std::chrono::steady_clock::now() + max;
  std::string out;
  while (out.size() < size) {
    // Recomputed each round, so `max` bounds the whole call and not each poll.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[4096];
    const ssize_t n = ::read(fd, buf, std::min(sizeof buf, size - out.size()));
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

TEST(LogSinkTest, LongLineArrivesWhole) {
  Pipe dest;
  auto sink = LogSink::New(dest.fds[1]);
  ASSERT_TRUE(sink.has_value()) << sink.error().text();

  std::string line;
  // Stops at 5000 bytes, after the number 1221; with the newline that is 5001, at least five of
  // the sink's 1024-byte reads. Counting numbers expose a lost or reordered chunk.
  for (int i = 0; line.size() < 5000; ++i) line += std::to_string(i) + ",";
  line += "\n";
  WriteAll((*sink)->StdFile(), line);
  EXPECT_EQ(ReadFor(dest.fds[0], line.size()), line);
}

TEST(LogSinkTest, LogFileSwapsDestinationAndReturnsPrevious) {
  Pipe first, second;
  auto sink = LogSink::New(first.fds[1]);
  ASSERT_TRUE(sink.has_value()) << sink.error().text();
  LogSink& s = **sink;

  WriteAll(s.StdFile(), "one\n");
  // Must be seen before the swap: bytes still in the sink's pipe go to whichever destination is
  // current when they are copied.
  EXPECT_EQ(ReadFor(first.fds[0], 4), "one\n");

  EXPECT_EQ(s.LogFile(second.fds[1]), first.fds[1]);
  WriteAll(s.StdFile(), "two\n");
  EXPECT_EQ(ReadFor(second.fds[0], 4), "two\n");
  // Once swapped the previous destination is never written again, so closing it is safe.
  ::close(first.fds[1]);
  first.fds[1] = -1;
  EXPECT_EQ(ReadFor(first.fds[0], 1, 0ms), "");

  EXPECT_EQ(s.LogFile(STDERR_FILENO), second.fds[1]);
}

TEST(LogSinkTest, DrainWaitsUntilEverythingIsCopied) {
  TempFile dest;
  auto sink = LogSink::New(dest.fd());
  ASSERT_TRUE(sink.has_value()) << sink.error().text();

  // More than a pipe holds, so the copy task is mid-way when the writes return.
  std::string expected;
  for (int i = 0; i < 3000; ++i) {
    const std::string line = "line " + std::to_string(i) + " of the drain test\n";
    WriteAll((*sink)->StdFile(), line);
    expected += line;
  }
  (*sink)->Drain(10s);
  EXPECT_EQ(dest.Contents(), expected);
}

TEST(LogSinkTest, DestructorCopiesWhatIsLeftEvenWithAnotherWriter) {
  TempFile dest;
  int other = -1;
  {
    auto sink = LogSink::New(dest.fd());
    ASSERT_TRUE(sink.has_value()) << sink.error().text();
    // A child process's standard output would hold a copy of the write end like this one.
    other = ::dup((*sink)->StdFile());
    // With `other` still open, closing the sink's own write end gives the copy thread no end of
    // file. Only the stop pipe lets the destructor's join return.
    WriteAll((*sink)->StdFile(), "last line\n");
  }
  EXPECT_EQ(dest.Contents(), "last line\n");
  // The destination stays open.
  EXPECT_EQ(::write(dest.fd(), "x", 1), 1);
  ::close(other);
}

std::string fileText(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A capped file is rotated once: the newest lines are in the file, the ones before in ".1", and
// neither grows past the cap.
TEST(LogSinkTest, CappedFileIsRotatedOnce) {
  testing::TempDir dir;
  std::string path = dir.path() + "/daemon.log";
  auto sink = LogSink::New(STDERR_FILENO);
  ASSERT_TRUE(sink.has_value()) << sink.error().text();
  auto previous = (*sink)->LogToFile(path, 100);
  ASSERT_TRUE(previous);
  EXPECT_EQ(*previous, STDERR_FILENO);
  std::string all;
  for (int i = 10; i < 40; ++i) {
    std::string line = "line " + std::to_string(i) + " of it\n";  // 15 bytes
    WriteAll((*sink)->StdFile(), line);
    (*sink)->Drain(5s);  // one chunk per line
    all += line;
  }
  std::string current = fileText(path), older = fileText(path + ".1");
  EXPECT_LE(current.size(), 100u);
  EXPECT_LE(older.size(), 100u);
  EXPECT_FALSE(older.empty());
  EXPECT_TRUE(all.ends_with(older + current)) << older << current;
  EXPECT_FALSE(std::filesystem::exists(path + ".2"));
  ::close((*sink)->LogFile(STDERR_FILENO));

  EXPECT_FALSE((*sink)->LogToFile(dir.path() + "/none/daemon.log", 100));
}

// Under the journal every line also goes there with its level's syslog priority, whole even
// when written in pieces; a destination that is the journal gets each line once.
TEST(LogSinkTest, JournalLinesCarryTheirPriority) {
  TempFile dest, journal;
  auto sink = LogSink::New(dest.fd());
  ASSERT_TRUE(sink.has_value()) << sink.error().text();
  (*sink)->JournalFd(journal.fd());
  std::string lines =
      "time=t level=error msg=\"bad level=info\"\ntime=t level=debug msg=x\n[ABC] INFO: engine\n";
  for (std::size_t at = 0; at < lines.size(); at += 7) {
    WriteAll((*sink)->StdFile(), lines.substr(at, 7));
    (*sink)->Drain(5s);
  }
  EXPECT_EQ(dest.Contents(), lines);
  EXPECT_EQ(journal.Contents(),
            "<3>time=t level=error msg=\"bad level=info\"\n<7>time=t level=debug msg=x\n<6>[ABC] INFO: engine\n");

  TempFile both;
  (*sink)->LogFile(both.fd());
  (*sink)->JournalFd(both.fd());
  WriteAll((*sink)->StdFile(), "time=t level=warning msg=w\n");
  (*sink)->Drain(5s);
  EXPECT_EQ(both.Contents(), "<4>time=t level=warning msg=w\n");
}

TEST(LogSinkTest, StderrIsJournalWhenJournalStreamNamesIt) {
  struct stat st;
  ASSERT_EQ(::fstat(STDERR_FILENO, &st), 0);
  std::string self = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  std::string other = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino + 1);
  for (auto [value, want] : {std::pair{self.c_str(), true}, {other.c_str(), false}, {"junk", false},
                             {nullptr, false}}) {
    if (value != nullptr) {
      ::setenv("JOURNAL_STREAM", value, 1);
    } else {
      ::unsetenv("JOURNAL_STREAM");
    }
    EXPECT_EQ(StderrIsJournal(), want) << (value ? value : "unset");
  }
  ::unsetenv("JOURNAL_STREAM");
}

TEST(LogSinkDeathTest, FatalLineReachesDestinationThroughDrain) {
  TempFile dest;
  // The sink is built inside the statement because that runs in a child process, which needs a
  // copy thread of its own. Fatal skips the sink's destructor, so the hook's Drain is what gets
  // the last line out.
  EXPECT_EXIT(
      {
        auto sink = LogSink::New(dest.fd());
        if (!sink) std::_Exit(2);
        Logger logger;
        logger.SetOutput((*sink)->StdFile());
        LogSink* s = sink->get();
        logger.SetBeforeFatalExit([s] { s->Drain(10s); });
        for (int i = 0; i < 200; ++i) logger.Info("filler", {{"i", i}});
        logger.Fatal("the end");
      },
      ::testing::ExitedWithCode(1), "");
  const std::string contents = dest.Contents();
  EXPECT_TRUE(contents.ends_with(" level=fatal msg=\"the end\"\n")) << contents;
}

}  // namespace
}  // namespace core
