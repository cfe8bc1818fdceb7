// The daemon's log sink: one pipe that every log writer writes into, and a copy task that moves
// what arrives to the current destination (standard error or a log file).
//
// Writers never learn of destination changes: they keep the pipe's write end (`StdFile`), while
// `LogFile` swaps the destination under the sink's lock. After `LogFile` returns, the previous
// destination is never written again, so its caller may close it at once.
//
// A destination file may be capped (`LogToFile`): it is rotated once it would grow past its cap.
// Under the systemd journal (`JournalFd`) every line also goes to standard error with its syslog
// priority in front, whatever the destination.
//
// Thread-safe. The copy task runs on a thread of its own, copying at most 1024 bytes per read with
// no further buffering; when the destination is slow the pipe fills and writers block.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>

#include "core/error.h"

namespace core {

class LogSink {
 public:
  // Creates the pipe (both ends close-on-exec) and starts the copy task with destinationFd as
  // destination. The sink does not own destinationFd. Fails when the pipe cannot be created.
  static Result<std::unique_ptr<LogSink>> New(int destinationFd = STDERR_FILENO);

  // Closes the pipe's write end, lets the copy task move what is still in the pipe, ends it and
  // closes the read end. The destination is left open. Writers must have stopped writing to
  // StdFile by now.
  ~LogSink();

  LogSink(const LogSink&) = delete;
  LogSink& operator=(const LogSink&) = delete;

  // The pipe's write end, owned by the sink; every log writer writes here.
  int StdFile() const { return writeFd_; }

  // Installs fd as destination (STDERR_FILENO for standard error) and returns the previous one.
  // The caller owns the returned descriptor and closes it unless it is STDERR_FILENO. Waits for a
  // copy in progress to the previous destination to finish.
  int LogFile(int fd);

  // Installs the file at path (created 0644, or truncated) as destination, like LogFile. When a
  // chunk would take it past cap bytes, the file is renamed to path + ".1" (replacing an earlier
  // one) and a new, empty file is started at path: the two never hold more than twice cap. The
  // sink closes the files it rotates out; the last one is the caller's once LogFile replaces it.
  // Errors: the open's.
  Result<int> LogToFile(const std::string& path, std::uint64_t cap);

  // Makes every line also go to fd (-1: stop), prefixed with the syslog priority of its level
  // ("<3>" for level=error, "<6>" for a line without a level), which the systemd journal reads
  // from a stream it receives. When fd is also the destination the line goes there once, with
  // the prefix. A line longer than 8 KiB is cut there.
  void JournalFd(int fd);

  // Waits, at most `max`, until everything written to the pipe before the call has been copied
  // to the destination (or dropped by a failed write). Run before a fatal exit so that the last
  // line reaches the log.
  void Drain(std::chrono::milliseconds max);

 private:
  LogSink(int readFd, int writeFd, int stopReadFd, int stopWriteFd, int destinationFd);

  // The copy task: reads chunks of up to 1024 bytes and writes each whole to the destination.
  void runPipe();
  // Writes one chunk to the current destination and to the journal; after a failed write the
  // rest is dropped.
  void copyChunk(const char* data, size_t size);
  // Rotates a capped file that size more bytes would take past its cap.
  void rotateIfFull(size_t size);
  // Sends the whole lines of data, with what is held of an earlier partial line, to the journal.
  void journalLines(const char* data, size_t size);

  const int readFd_;
  const int writeFd_;
  // A second pipe that wakes the copy task for shutdown even when another process still holds a
  // copy of the write end (a child's standard output).
  const int stopReadFd_;
  const int stopWriteFd_;

  std::shared_mutex destMu_;  // guards destFd_; shared around each write, exclusive to swap
  int destFd_;
  std::string filePath_;  // of a capped destination file; empty otherwise
  std::uint64_t fileCap_ = 0;
  std::uint64_t fileSize_ = 0;
  int journalFd_ = -1;
  std::string partialLine_;  // the start of a line not yet sent to the journal (copy task only)

  // True from just before the copy task reads until the chunk it read is out; with the pipe's
  // fill level this tells Drain whether everything has been copied.
  std::mutex busyMu_;
  std::condition_variable busyCv_;
  bool busy_ = false;

  std::thread thread_;
};

// Whether standard error is the systemd journal's stream: the device and inode in JOURNAL_STREAM
// (set by systemd for a service whose output goes to the journal) are those of standard error.
// A service whose standard error was sent elsewhere, or a program it started with its own
// standard error, sees false.
bool StderrIsJournal();

}  // namespace core
