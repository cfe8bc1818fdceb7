#include "core/log_sink.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace core {
namespace {

// pipe() plus close-on-exec on both ends (pipe2 is not on every platform we build for). The sink
// is made at start-up, before any child process, so nothing can inherit the ends in between.
Result<std::array<int, 2>> newPipe() {
  std::array<int, 2> fds;
  if (::pipe(fds.data()) != 0) return std::unexpected(Error::FromErrno(errno, "pipe"));
  for (int fd : fds) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return fds;
}

// Bytes waiting in the pipe's read end; 0 when it cannot be told.
int pending(int fd) {
  int n = 0;
  if (::ioctl(fd, FIONREAD, &n) != 0) return 0;
  return n;
}

// Writes all of data to fd; false after a failed write.
bool writeAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// The syslog priority of a log line, from its first level field (a message may quote another);
// info for a line without one (the sync engine's own output).
char priorityOf(std::string_view line) {
  static constexpr std::pair<std::string_view, char> kLevels[] = {
      {"debug", '7'}, {"info", '6'}, {"warning", '4'}, {"error", '3'}, {"fatal", '2'}, {"panic", '0'},
  };
  constexpr std::string_view kField = "level=";
  for (std::size_t at = line.find(kField); at != std::string_view::npos;
       at = line.find(kField, at + 1)) {
    if (at != 0 && line[at - 1] != ' ') continue;
    std::string_view value = line.substr(at + kField.size());
    value = value.substr(0, value.find_first_of(" \n"));
    for (auto [name, priority] : kLevels) {
      if (value == name) return priority;
    }
    break;
  }
  return '6';
}

constexpr size_t kLongestJournalLine = 8192;

}  // namespace

Result<std::unique_ptr<LogSink>> LogSink::New(int destinationFd) {
  auto data = newPipe();
  if (!data) return std::unexpected(data.error());
  auto stop = newPipe();
  if (!stop) {
    ::close((*data)[0]);
    ::close((*data)[1]);
    return std::unexpected(stop.error());
  }
  return std::unique_ptr<LogSink>(
      new LogSink((*data)[0], (*data)[1], (*stop)[0], (*stop)[1], destinationFd));
}

LogSink::LogSink(int readFd, int writeFd, int stopReadFd, int stopWriteFd, int destinationFd)
    : readFd_(readFd),
      writeFd_(writeFd),
      stopReadFd_(stopReadFd),
      stopWriteFd_(stopWriteFd),
      destFd_(destinationFd),
      thread_([this] { runPipe(); }) {}

LogSink::~LogSink() {
  ::close(writeFd_);
  ::close(stopWriteFd_);
  thread_.join();
  ::close(readFd_);
  ::close(stopReadFd_);
}

int LogSink::LogFile(int fd) {
  std::unique_lock lock(destMu_);
  const int previous = destFd_;
  destFd_ = fd;
  filePath_.clear();
  return previous;
}

Result<int> LogSink::LogToFile(const std::string& path, std::uint64_t cap) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(Error::FromErrno(errno, "open " + path));
  std::unique_lock lock(destMu_);
  const int previous = destFd_;
  destFd_ = fd;
  filePath_ = path;
  fileCap_ = cap;
  fileSize_ = 0;
  return previous;
}

void LogSink::JournalFd(int fd) {
  std::unique_lock lock(destMu_);
  journalFd_ = fd;
}

void LogSink::Drain(std::chrono::milliseconds max) {
  const auto deadline = std::chrono::steady_clock::now() + max;
  std::unique_lock lock(busyMu_);
  // Data leaves the pipe only while busy_ is set, so "not busy and the pipe is empty" means all
  // of it is out. While data waits and the task is not yet busy, look again shortly.
  while (busy_ || pending(readFd_) > 0) {
    const auto step = std::chrono::steady_clock::now() + std::chrono::milliseconds(5);
    if (busyCv_.wait_until(lock, std::min(step, deadline)) == std::cv_status::timeout &&
        std::chrono::steady_clock::now() >= deadline)
      return;
  }
}

void LogSink::runPipe() {
  bool stopping = false;
  while (true) {
    if (!stopping) {
      pollfd fds[2] = {{readFd_, POLLIN, 0}, {stopReadFd_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Shutdown: copy what is in the pipe now, then end.
      if (fds[1].revents != 0) stopping = true;
    }
    if (stopping && pending(readFd_) == 0) return;

    {
      std::lock_guard lock(busyMu_);
      busy_ = true;
    }
    char buf[1024] = {};
    ssize_t n;
    do {
      n = ::read(readFd_, buf, sizeof buf);
    } while (n < 0 && errno == EINTR);
    if (n > 0) copyChunk(buf, static_cast<size_t>(n));
    {
      std::lock_guard lock(busyMu_);
      busy_ = false;
    }
    busyCv_.notify_all();
    if (n <= 0) return;  // end of the pipe or a failing read
  }
}

void LogSink::copyChunk(const char* data, size_t size) {
  rotateIfFull(size);
  std::shared_lock lock(destMu_);
  if (destFd_ != journalFd_ && writeAll(destFd_, data, size)) fileSize_ += size;
  if (journalFd_ >= 0) journalLines(data, size);
}

void LogSink::rotateIfFull(size_t size) {
  std::unique_lock lock(destMu_);
  if (filePath_.empty() || fileSize_ == 0 || fileSize_ + size <= fileCap_) return;
  // A failed rename or open keeps the full file: the lines go on to it rather than nowhere.
  if (std::rename(filePath_.c_str(), (filePath_ + ".1").c_str()) != 0) return;
  int fd = ::open(filePath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  ::close(destFd_);
  destFd_ = fd;
  fileSize_ = 0;
}

void LogSink::journalLines(const char* data, size_t size) {
  std::string_view rest(data, size);
  while (!rest.empty()) {
    std::size_t end = rest.find('\n');
    std::size_t take = end == std::string_view::npos ? rest.size() : end + 1;
    partialLine_.append(rest.substr(0, take));
    rest.remove_prefix(take);
    bool whole = partialLine_.back() == '\n';
    if (!whole && partialLine_.size() < kLongestJournalLine) return;
    if (!whole) partialLine_ += '\n';
    std::string line = std::string{'<', priorityOf(partialLine_), '>'} + partialLine_;
    partialLine_.clear();
    writeAll(journalFd_, line.data(), line.size());
  }
}

bool StderrIsJournal() {
  const char* stream = std::getenv("JOURNAL_STREAM");
  if (stream == nullptr) return false;
  unsigned long long device = 0, inode = 0;
  if (std::sscanf(stream, "%llu:%llu", &device, &inode) != 2) return false;
  struct stat st;
  if (::fstat(STDERR_FILENO, &st) != 0) return false;
  return static_cast<unsigned long long>(st.st_dev) == device &&
         static_cast<unsigned long long>(st.st_ino) == inode;
}

}  // namespace core
