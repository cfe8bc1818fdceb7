// The registry of a tunnel client's direct sessions with other clients.
#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>

#include "proxy/mux.h"

namespace proxy {

// Direct sessions with other clients by control id: the tunnel client keeps one registry per
// direction and transport. Thread-safe; sessions found here may be used without the lock, and
// sessions are closed outside it.
class Sessions {
 public:
  SessionPtr Load(const std::string& id) const {
    std::shared_lock lock(mu_);
    auto it = sessions_.find(id);
    return it == sessions_.end() ? nullptr : it->second;
  }

  // Removes the entry only if it still holds exactly `session`.
  void FindAndDelete(const std::string& id, const SessionPtr& session) {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(id);
    if (it != sessions_.end() && it->second == session) sessions_.erase(it);
  }

  // Files `session` under `id`, closing the one filed there before. False, with nothing filed,
  // when `limit` other ids are filed already.
  bool Store(const std::string& id, SessionPtr session, std::size_t limit) {
    SessionPtr old;
    {
      std::lock_guard lock(mu_);
      auto it = sessions_.find(id);
      if (it == sessions_.end()) {
        if (sessions_.size() >= limit) return false;
        sessions_.emplace(id, std::move(session));
      } else {
        old = std::exchange(it->second, std::move(session));
      }
    }
    if (old) old->Close();
    return true;
  }

  void Clear() {
    std::map<std::string, SessionPtr> all;
    {
      std::lock_guard lock(mu_);
      all.swap(sessions_);
    }
    for (auto& [id, session] : all) session->Close();
  }

  std::size_t Size() const {
    std::shared_lock lock(mu_);
    return sessions_.size();
  }

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, SessionPtr> sessions_;
};

}  // namespace proxy
