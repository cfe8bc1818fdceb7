// The cloud platform's API: registering this computer and listing its services, starting,
// stopping, renaming, pausing, resuming and reading one service, and nudging a service's public
// endpoint. Two providers answer it: the platform's HTTPS API, and a local file of services for
// running with no cloud (local_platform.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/error.h"
#include "fennox_utils/http_client.h"
#include "fennox_utils/records.h"

namespace fennox_utils {

// Every call may block for up to its timeout: call them off the I/O threads. Implementations are
// thread-safe; no lock is held across a request.
class Platform {
 public:
  virtual ~Platform() = default;

  // Registers this computer and returns its services.
  virtual core::Result<std::vector<Service>> PostResourceServices(
      const std::string& machineCode, const std::string& os, const std::string& syncthingPeerId,
      const std::string& hostname) = 0;
  // Starts a service on the user's behalf; the started service.
  virtual core::Result<Service> StartService(const std::string& machineCode,
                                             std::int64_t serviceId, const Cookie& cookie) = 0;
  virtual core::Result<void> StopService(const std::string& machineCode, std::int64_t serviceId,
                                         const Cookie& cookie) = 0;
  // Renames a service.
  virtual core::Result<void> UpdateService(const std::string& machineCode, std::int64_t serviceId,
                                           const std::string& name, const Cookie& cookie) = 0;
  virtual core::Result<void> PauseOrResumeService(bool pause, const std::string& machineCode,
                                                  std::int64_t serviceId,
                                                  const Cookie& cookie) = 0;
  virtual core::Result<Service> GetServiceDetail(const std::string& machineCode,
                                                 std::int64_t serviceId) = 0;
  // Asks the service's public endpoint to reload its list of services; the outcome is ignored.
  virtual void ReloadRemoteMirror(const std::string& subdomain, const Cookie& cookie) = 0;
};

// Per-request timeouts of the HTTPS provider.
struct PlatformTimeouts {
  std::chrono::milliseconds registration{30000};
  std::chrono::milliseconds other{60000};
};

// The platform's HTTPS API at apiBaseUrl (scheme and host, no path); serviceDomain names the
// services' public hosts (subdomain + "." + serviceDomain). Status rules: registration and detail
// decode the body whatever the status; start, stop, update, pause and resume fail on any status
// but 200 with the status's reason phrase as the error text ("Forbidden"; "" for a status without
// one). Transport and decoding errors are returned as they come (http_client.h, records.h).
std::unique_ptr<Platform> NewHttpPlatform(std::string apiBaseUrl, std::string serviceDomain,
                                          PlatformTimeouts timeouts = {});

// The error of a failed status: its reason phrase as text, "" when it has none or lies outside
// 100..511. Kind: kNotExist for 404, kPermission for 401 and 403, else kUnavailable.
core::Error ReasonError(int status);

}  // namespace fennox_utils
