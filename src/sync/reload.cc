#include "sync/reload.h"

#include <sys/stat.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <vector>

#include "core/blocking.h"
#include "core/file_util.h"
#include "core/task.h"
#include "sync/config.h"

namespace sync_engine {
namespace {

bool hasMarker(const std::string& folder) {
  struct stat st;
  return ::stat(core::JoinPath(folder, kFolderMarker).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

syncthingReloadMonitor::syncthingReloadMonitor(asio::any_io_executor executor,
                                               std::function<core::Result<void>()> reload,
                                               std::chrono::milliseconds period)
    : reload_(std::move(reload)),
      period_(period),
      strand_(asio::make_strand(executor)),
      timer_(strand_) {}

syncthingReloadMonitor::~syncthingReloadMonitor() { stop(); }

void syncthingReloadMonitor::run() {
  {
    std::lock_guard lock(mu_);
    running_ = true;
  }
  startPoller();
}

void syncthingReloadMonitor::add(const std::string& folder) {
  {
    std::lock_guard lock(pathsMutex_);
    paths_.insert(folder);
  }
  startPoller();
}

void syncthingReloadMonitor::del(const std::string& folder) {
  std::lock_guard lock(pathsMutex_);
  paths_.erase(folder);
}

void syncthingReloadMonitor::startPoller() {
  std::lock_guard lock(mu_);
  if (!running_ || polling_) return;
  {
    std::lock_guard paths(pathsMutex_);
    if (paths_.empty()) return;
  }
  polling_ = true;
  core::Spawn(strand_, "syncthing reload poller", poller());
}

void syncthingReloadMonitor::stop() {
  std::unique_lock lock(mu_);
  running_ = false;
  asio::post(strand_, [this] { timer_.cancel(); });
  ended_.wait(lock, [this] { return !polling_; });
}

asio::awaitable<void> syncthingReloadMonitor::poller() {
  for (;;) {
    timer_.expires_after(period_);
    co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
    bool empty = false;
    {
      std::lock_guard lock(mu_);
      if (!running_) break;
    }
    empty = co_await core::RunBlocking([this] { return check(); });
    std::lock_guard lock(mu_);
    if (!running_) break;
    // A folder added after the check found the set empty is watched by this poller still.
    std::lock_guard paths(pathsMutex_);
    if (empty && paths_.empty()) break;
  }
  std::lock_guard lock(mu_);
  polling_ = false;
  ended_.notify_all();
}

bool syncthingReloadMonitor::check() {
  std::vector<std::string> ready;
  {
    std::lock_guard lock(pathsMutex_);
    if (paths_.empty()) return true;
    for (const std::string& folder : paths_) {
      if (hasMarker(folder)) ready.push_back(folder);
    }
    for (const std::string& folder : ready) paths_.erase(folder);
  }
  if (!ready.empty() && !reload_()) {
    std::lock_guard lock(pathsMutex_);
    paths_.insert(ready.begin(), ready.end());
  }
  std::lock_guard lock(pathsMutex_);
  return paths_.empty();
}

}  // namespace sync_engine
