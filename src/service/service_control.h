// What the local control channels (IPC socket, control API) ask of the service registry.
#pragma once

#include <boost/json/array.hpp>

#include <cstdint>
#include <string>

#include "core/error.h"

namespace service {

class ServiceControl {
 public:
  virtual ~ServiceControl() = default;

  // The services listing: one element per local service, largest id first.
  virtual boost::json::array getServices() = 0;
  // Starts a service on the platform on the user's behalf (cookie = the user's platform login),
  // publishing servePath (empty: the service's default folder), then reloads the registry.
  virtual core::Result<void> startService(std::int64_t serviceId, const std::string& servePath,
                                          const std::string& cookieName,
                                          const std::string& cookieValue) = 0;
  // Stops the service with that subdomain on the platform, then reloads the registry.
  virtual core::Result<void> stopService(const std::string& subdomain,
                                         const std::string& cookieName,
                                         const std::string& cookieValue) = 0;
};

}  // namespace service
