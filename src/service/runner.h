// The runner of one resource service (`serviceProcess`): it gives the service a file-server
// listener on all interfaces, at a port kept in the service database across restarts, and a
// loopback NFS listener; serves NFS over the service's folder; and runs the service's file-service
// process, starting it again one second after it ends, until the registry stops the runner.
//
// Seams: the file-service process and the NFS server are reached through FileProcess and
// NfsServer, two members of RunnerEnv: NfsExport serves the folder; holdingProcess (the file
// server answers 503) is the default process, and the daemon plugs in the file service.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/json/array.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <utility>

#include "core/error.h"
#include "core/kv_store.h"
#include "fennox_utils/records.h"
#include "fennox_utils/service.h"
#include "filemanager/callback.h"
#include "process/file_process.h"
#include "sync/config.h"

namespace service {

namespace asio = boost::asio;
using Listener = asio::ip::tcp::acceptor;

// The daemon's operations offered to a file service (its link back to the registry): those the
// file service sees, declared below the daemon, and the sync engine's configuration, which only
// the daemon's side hands out. The file-service process a runner drives is declared below the
// daemon too.
class Callback : public filemanager::Callback {
 public:
  // A copy of the sync engine's configuration (its GUI address and API key among it).
  virtual sync_engine::SyncConfig GetSyncthingConfig() = 0;
  filemanager::SyncthingGui GetSyncthingGui() final {
    sync_engine::GUIConfiguration gui = GetSyncthingConfig().gui;
    return {gui.address, gui.apiKey};
  }
};
using ProcessArgs = process::ProcessArgs;
using FileProcess = process::FileProcess;
using ProcessFactory = process::ProcessFactory;
// Serves NFS over folder on listener until the listener is closed.
using NfsServer = std::function<asio::awaitable<core::Result<void>>(std::string folder,
                                                                    Listener& listener)>;

// The stand-in until the file service exists.
std::unique_ptr<FileProcess> holdingProcess(const ProcessArgs& args);
// The NFS export of a folder (read and write, no authentication) on a loopback listener, its
// connections served on the executors connectionExecutor gives (unset: the listener's); a closed
// listener ends it without error.
NfsServer NfsExport(std::function<asio::any_io_executor()> connectionExecutor = {});

// What every runner shares; outlives the runners.
struct RunnerEnv {
  asio::any_io_executor executor;  // each runner works on a strand of it
  core::KvStore* db = nullptr;     // the service database
  Callback* callback = nullptr;
  fennox_utils::Platform* platform = nullptr;  // the service record and the mirror calls
  std::string installDir;
  std::string dbDir;
  std::string machineCode;
  ProcessFactory newProcess = holdingProcess;
  NfsServer serveNfs = NfsExport();
  std::chrono::milliseconds restartDelay{1000};
  // How long stop waits for a running process to end.
  std::chrono::milliseconds stopWait{10000};
};

// One runner. Made by the registry and shared with its run task. Thread-safe: a reader/writer
// lock guards the listeners, the process and the stopped mark; it is never held while the
// process runs, while waiting, or across a suspension.
class serviceProcess : public std::enable_shared_from_this<serviceProcess> {
 public:
  serviceProcess(const RunnerEnv& env, fennox_utils::Service service, std::string basePath,
                 std::string servePath);

  // The runner's loop; returns once the runner is stopped, or when no NFS listener can be had.
  // Start it as a task of its own: co_spawn(runner->strand(), runner->run(), ...).
  asio::awaitable<void> run();

  // Stops the runner: marks it stopped and takes its process and listeners under the lock, then
  // stops and closes them after releasing it, and waits (up to env.stopWait) for a running
  // process to end. Blocks: call it off the I/O threads. Safe to call more than once.
  void stop();

  // Address texts of the file-server and NFS listeners ("[::]:4000", "127.0.0.1:5000"); empty
  // while the listener is absent.
  std::pair<std::string, std::string> getListenAddr() const;

  const std::string& getBasePath() const { return basePath_; }
  const std::string& getServePath() const { return servePath_; }
  // basePath joined with servePath; for a child service servePath is taken as relative to (and
  // kept inside) basePath.
  std::string folder() const;

  // The service's record, shared with its file service.
  const std::shared_ptr<fennox_utils::SharedService>& record() const { return record_; }
  const std::string& subdomain() const { return subdomain_; }
  asio::strand<asio::any_io_executor>& strand() { return strand_; }

 private:
  asio::awaitable<void> loop(std::shared_ptr<serviceProcess> self);
  enum class Step { kServe, kRetry, kEnd };
  // Everything the loop does under the write lock: bind, create, store.
  Step bind();
  // Takes the process and listeners out of the runner and stops and closes them.
  void release(std::unique_lock<std::shared_mutex>& lock);

  const RunnerEnv& env_;
  std::shared_ptr<fennox_utils::SharedService> record_;
  const std::string subdomain_;
  const std::string basePath_;
  const std::string servePath_;
  asio::strand<asio::any_io_executor> strand_;

  mutable std::shared_mutex mu_;
  std::condition_variable_any serveEnded_;
  bool stopped_ = false;
  bool serving_ = false;  // Run is in progress
  std::shared_ptr<Listener> zebListener_;
  std::shared_ptr<Listener> nfsListener_;
  std::string zebAddr_, nfsAddr_;
  std::shared_ptr<FileProcess> process_;
};

// The address text of a listening endpoint: "[::]:4000" for IPv6, "0.0.0.0:4000" for IPv4.
std::string addrText(const asio::ip::tcp::endpoint& endpoint);

}  // namespace service
