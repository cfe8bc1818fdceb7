// What the file service needs from the daemon: the daemon's services, and reloading, starting
// and stopping them. The daemon's registry implements it.
#pragma once

#include <boost/json/array.hpp>

#include <cstdint>
#include <string>

#include "core/error.h"

namespace filemanager {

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
};

}  // namespace filemanager
