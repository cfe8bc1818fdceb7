// What the file service needs from the daemon: the daemon's services, reloading, starting and
// stopping them, and the sync engine's web interface. The daemon's registry implements it.
#pragma once

#include <boost/json/array.hpp>

#include <cstdint>
#include <string>

#include "core/error.h"

namespace filemanager {

// Where the sync engine's web interface listens ("127.0.0.1:8384"; empty when it has no such
// address) and the key its REST API asks for.
struct SyncthingGui {
  std::string address;
  std::string apiKey;
};

// Thread-safe. Every call but GetLocalServices blocks (platform requests, stopping services,
// waiting for the sync engine's supervisor): call them off the I/O threads.
class Callback {
 public:
  virtual ~Callback() = default;
  virtual boost::json::array GetLocalServices() = 0;
  virtual core::Result<void> ReloadServices(bool reset) = 0;
  virtual core::Result<void> StartService(std::int64_t serviceId, const std::string& servePath,
                                          const std::string& cookieName,
                                          const std::string& cookieValue) = 0;
  virtual core::Result<void> StopService(const std::string& subdomain,
                                         const std::string& cookieName,
                                         const std::string& cookieValue) = 0;
  // Taken from the sync engine's current configuration.
  virtual SyncthingGui GetSyncthingGui() = 0;
};

}  // namespace filemanager
