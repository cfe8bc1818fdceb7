// The sync engine supervisor (`mutexProcess`): prepares the engine's home and identity once,
// writes its configuration before every launch, runs it as a child process, starts it again when
// it ends, and kills it on request. One per daemon.
//
// The engine is "syncthing" in the install folder; its home is the database folder joined with
// "syncthing". Every run gets the daemon's environment plus STMONITORED=1 and HOME=home, the
// daemon's standard input, the log pipe as standard output and error, and the install folder as
// working directory. The engine gets SIGKILL when the daemon ends.
#pragma once

#include <sys/types.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/strand.hpp>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/child_process.h"
#include "core/error.h"
#include "sync/device_id.h"
#include "sync/config.h"

namespace sync_engine {

namespace asio = boost::asio;

inline constexpr char kSyncHomeName[] = "syncthing";
inline constexpr char kSyncExeName[] = "syncthing";
inline constexpr char kSyncIndexName[] = "index-v0.14.0.db";

struct SyncProcessEnv {
  asio::any_io_executor executor;  // children are watched, and monitors run, on a strand of it
  std::string installDir;
  std::string dbDir;
  int logFd = 2;  // where the engine's standard output and error go (the log pipe)
  std::string logFile;  // when set, they are appended to this file instead
  SyncConfigEnv config;
  // How long an engine that ended by itself stays down before it is started again; an engine
  // killed by restart is started again at once.
  std::chrono::milliseconds exitRestartDelay{1000};
};

// Thread-safe: one lock guards the configuration, the child and the flags. restart holds it for
// its whole run (configuration rebuild, file write, launch) but never waits for a child under it.
// The blocking calls (startSyncthingProcess, restart) belong off the I/O threads.
class mutexProcess {
 public:
  explicit mutexProcess(SyncProcessEnv env);
  // Stops the supervisor and waits for its monitor and pending restarts to end.
  ~mutexProcess();
  mutexProcess(const mutexProcess&) = delete;
  mutexProcess& operator=(const mutexProcess&) = delete;

  // Runs the engine once with "-generate=" + home and waits for it, loads the key pair it left in
  // home, takes the device id from the certificate, makes a fresh configuration (new GUI API
  // key) and launches the engine (restart(false)). Errors: the engine cannot be started, the key
  // pair is missing or broken, or the first launch fails.
  core::Result<void> startSyncthingProcess();

  // With an engine running: kills it and lets its monitor launch the next one, with "-reset-deltas"
  // when reset was asked by this or an earlier call since the last launch. Without one (and not
  // stopped): kills leftover engines of the same executable and home, rebuilds the configuration,
  // writes home/config.xml (mode 0600), removes the index on a reset launch, and launches.
  core::Result<void> restart(bool reset);

  // Kills a running engine; from now on nothing is started again.
  void stop();

  // A copy of the configuration, taken under the lock.
  SyncConfig GetSyncthingConfig();

  // The engine's device id in text form; empty before startSyncthingProcess succeeded.
  std::string DeviceIDText();

  // The running engine's process id, 0 when none runs.
  pid_t Pid();

  const std::string& home() const { return home_; }
  const std::string& exe() const { return exe_; }

 private:
  core::ChildOptions childOptions(std::vector<std::string> args) const;
  core::Result<void> writeConfig();
  asio::awaitable<void> monitor(std::shared_ptr<core::ChildProcess> child);
  // Writes the configuration and starts an engine (with -reset-deltas when reset or a reset is
  // pending). The lock is held and no engine runs.
  core::Result<void> launch(bool reset);
  // The restart that follows an engine's end, after delay; a task of its own.
  asio::awaitable<void> restartAfter(std::chrono::milliseconds delay);
  // Counts a monitor or pending restart as ended when it goes out of scope.
  struct TaskEnd {
    mutexProcess* self;
    ~TaskEnd();
  };

  const SyncProcessEnv env_;
  const std::string home_;
  const std::string exe_;
  asio::strand<asio::any_io_executor> strand_;

  std::mutex mu_;
  std::condition_variable tasksDone_;
  int tasks_ = 0;  // monitors and pending restarts still running
  SyncConfig config_;
  DeviceID selfId_{};
  bool prepared_ = false;
  std::vector<std::string> args_;  // of the generate run
  std::shared_ptr<core::ChildProcess> process_;
  bool stopped_ = false;
  bool reset_ = false;
  bool killed_ = false;  // the running engine was killed by restart or stop
};

}  // namespace sync_engine
