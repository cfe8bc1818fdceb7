// The sync reload monitor (`syncthingReloadMonitor`): folders of synchronised services that were
// missing when the engine's configuration was written are watched here; once one of them holds
// the engine's folder marker (a ".stfolder" directory) the registry is reloaded, which rewrites
// the configuration and restarts the engine. One per daemon.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <string>

#include "core/error.h"

namespace sync_engine {

namespace asio = boost::asio;

// Thread-safe. add and del never block on the monitor's work; at most one poller runs, checking
// the folders every period, and it ends only once no folder is left to watch. The reload runs on
// the blocking pool, without the monitor's locks held.
class syncthingReloadMonitor {
 public:
  // reload reloads the registry (without reset). It must outlive the monitor's use.
  syncthingReloadMonitor(asio::any_io_executor executor,
                         std::function<core::Result<void>()> reload,
                         std::chrono::milliseconds period = std::chrono::seconds(3));
  // Stops the monitor.
  ~syncthingReloadMonitor();
  syncthingReloadMonitor(const syncthingReloadMonitor&) = delete;
  syncthingReloadMonitor& operator=(const syncthingReloadMonitor&) = delete;

  // Lets folders be watched: a poller starts as soon as one is waiting (also one added earlier).
  void run();
  // Watches folder until its marker appears.
  void add(const std::string& folder);
  // Stops watching folder (its service was stopped).
  void del(const std::string& folder);
  // Ends the poller and waits until it has ended, a reload in progress included; nothing is
  // watched afterwards.
  void stop();

 private:
  // Starts the poller unless one runs, the monitor is not running, or nothing waits.
  void startPoller();
  asio::awaitable<void> poller();
  // One round: reloads once when any folder has its marker (those folders leave the set; after
  // a failed reload they are put back). True when the set is empty.
  bool check();

  const std::function<core::Result<void>()> reload_;
  const std::chrono::milliseconds period_;
  asio::strand<asio::any_io_executor> strand_;
  asio::steady_timer timer_;  // used on strand_ only

  std::mutex pathsMutex_;
  std::set<std::string> paths_;

  std::mutex mu_;  // guards the flags; taken before pathsMutex_ when both are held
  std::condition_variable ended_;
  bool running_ = false;  // run was called and stop was not
  bool polling_ = false;  // a poller exists
};

}  // namespace sync_engine
