// Child processes: starting a program (posix_spawn), reading its output, waiting for it without
// holding an I/O thread, and killing it. The sync engine supervisor, the command hooks and the
// video thumbnailer run their programs through it; programs run on behalf of a served folder run
// as its owner (CredentialsOfFolderOwner), never as root.
#pragma once

#include <sys/types.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/reader.h"

namespace core {

// Where one standard stream of a child goes.
struct ChildStream {
  enum class Kind {
    kNull,  // /dev/null
    kPipe,  // a pipe whose other end the parent reads (standard output and error only)
    kFile,  // a file, opened by the child: read for standard input; for output created (0644)
            // when absent and appended to
    kFd,    // a copy of one of the parent's descriptors, such as the log sink's StdFile()
  };
  Kind kind = Kind::kNull;
  std::string path;  // kFile
  int fd = -1;       // kFd; the parent keeps its own

  static ChildStream Null() { return {}; }
  static ChildStream Pipe() { return {Kind::kPipe, {}, -1}; }
  static ChildStream File(std::string path) { return {Kind::kFile, std::move(path), -1}; }
  static ChildStream Fd(int fd) { return {Kind::kFd, {}, fd}; }
};

// A user a child runs as: user id, primary group and supplementary groups.
struct Credentials {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;
};

struct ChildOptions {
  // The executable: a path, or a bare name looked up in the daemon's PATH.
  std::string program;
  std::vector<std::string> args;  // after the program name (argv[1] ...)
  // "NAME=value" entries replacing the environment; nullopt: the daemon's own environment.
  std::optional<std::vector<std::string>> env;
  std::string dir;  // working directory; empty: the daemon's
  ChildStream in, out, err;
  // The user the child runs as; nullopt: the daemon's. The groups, group and user (real,
  // effective and saved) are set before the working directory is entered, the stream files are
  // opened and the program is looked up, so all of those happen with the user's rights.
  // REQUIRES: the daemon may change to them (it runs as root).
  std::optional<Credentials> credentials;
  // The signal the child gets when the daemon ends, however it ends (0: none), so that a child
  // never outlives it. Linux only (a parent-death signal); macOS has no such thing and ignores it.
  // The kernel sends the signal when the thread that started the child ends, not the process, so
  // such children are started from one thread that lives as long as the daemon (see Start).
  int parentDeathSignal = 0;
};

// The user programs run on behalf of the folder at path start as. When the daemon runs as root:
// the folder owner's user, primary group and supplementary groups from the user database (an
// owner the database does not know gets the folder's group and no other); a folder root owns
// gives the unprivileged user "nobody" (65534 when the database has no such user), so such a
// program never runs as root. nullopt when the daemon does not run as root: children then run as
// the daemon does. Errors: the folder's stat (path is followed), the user database's.
Result<std::optional<Credentials>> CredentialsOfFolderOwner(const std::string& path);

// How a child ended.
struct ExitStatus {
  int code = -1;   // the exit code when it exited, else -1
  int signal = 0;  // the signal that ended it, else 0
  bool Success() const { return code == 0; }
};

// A started child. The child inherits no descriptor of the daemon other than its three standard
// streams, starts with default signal dispositions (the daemon ignores SIGPIPE) and an empty
// signal mask. Not thread-safe: use one object from one strand; at most one Wait (or Kill) at a
// time. Destroying an object whose child has not been reaped kills the child (SIGKILL) and
// reaps it.
class ChildProcess {
 public:
  // Starts the program. A child with credentials or a parent-death signal is forked and set up
  // before exec; one with a parent-death signal is forked from a thread kept for that purpose
  // until the daemon exits (started on first use), whichever thread calls Start. Errors: the spawn's own (ENOENT for a missing program, EACCES, the
  // working directory or a stream file that cannot be opened, EPERM for credentials the daemon
  // may not take), wrapped with the program name.
  static Result<std::unique_ptr<ChildProcess>> Start(asio::any_io_executor executor,
                                                     const ChildOptions& options);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t Pid() const { return pid_; }

  // The parent's end of a piped standard output or error (nullptr when not piped, or taken
  // already). Reads end with ErrEOF once the child and everything it started closed the stream.
  std::unique_ptr<Reader> TakeStdout() { return std::move(stdout_); }
  std::unique_ptr<Reader> TakeStderr() { return std::move(stderr_); }

  // Waits for the child to end and reaps it; after that it returns the same status at once.
  // Linux: a pidfd watched by the I/O reactor, so no thread blocks. macOS: a kqueue watching the
  // process, itself watched by the reactor.
  asio::awaitable<Result<ExitStatus>> Wait();

  // Sends sig unless the child has been reaped. Errors: the kill's own.
  Result<void> Signal(int sig);

  // Ends the child: SIGTERM, then SIGKILL when it has not ended after grace; reaps it.
  asio::awaitable<Result<ExitStatus>> Kill(std::chrono::milliseconds grace);

  struct Watch;  // platform state behind Wait and Signal

 private:
  ChildProcess(pid_t pid, std::unique_ptr<Watch> watch);

  pid_t pid_;
  std::unique_ptr<Watch> watch_;
  std::optional<ExitStatus> status_;
  std::unique_ptr<Reader> stdout_;
  std::unique_ptr<Reader> stderr_;
};

}  // namespace core
