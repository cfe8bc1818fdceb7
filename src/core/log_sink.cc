#include "core/log_sink.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <array>
#include <cerrno>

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
  return previous;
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
  while (size > 0) {
    ssize_t n;
    {
      std::shared_lock lock(destMu_);
      n = ::write(destFd_, data, size);
    }
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data += n;
    size -= static_cast<size_t>(n);
  }
}

}  // namespace core
