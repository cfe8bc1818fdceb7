// The platform answered from a JSON file of services on this computer, for running with no cloud
// (apiBaseUrl "local"). The file is an array of Service records; a service is listed to the
// registry while its "started" is non-zero, so starting and stopping publish and unpublish it.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "fennox_utils/service.h"

namespace fennox_utils {

// The file's name in the database directory.
inline constexpr char kLocalServicesFile[] = "local_services.json";

// Every write replaces the file atomically (temporary file and rename). A missing or empty file
// holds no services. A file that is not a JSON array of services is never overwritten: every
// call fails with kInvalid "parse <path>: why" (and logs it) until it is mended or removed.
// Cookies are not looked at. Thread-safe: calls are serialised.
class LocalPlatform : public Platform {
 public:
  explicit LocalPlatform(std::string path);

  // The started services.
  core::Result<std::vector<Service>> PostResourceServices(const std::string& machineCode,
                                                          const std::string& os,
                                                          const std::string& syncthingPeerId,
                                                          const std::string& hostname) override;
  // Sets "started" to 1 and "started_at" to now; an unknown id is kNotExist "Not Found", as the
  // platform answers it.
  core::Result<Service> StartService(const std::string& machineCode, std::int64_t serviceId,
                                     const Cookie& cookie) override;
  // Sets "started" to 0.
  core::Result<void> StopService(const std::string& machineCode, std::int64_t serviceId,
                                 const Cookie& cookie) override;
  core::Result<void> UpdateService(const std::string& machineCode, std::int64_t serviceId,
                                   const std::string& name, const Cookie& cookie) override;
  // Only checks that the service exists: nothing else in this system depends on a pause.
  core::Result<void> PauseOrResumeService(bool pause, const std::string& machineCode,
                                          std::int64_t serviceId, const Cookie& cookie) override;
  core::Result<Service> GetServiceDetail(const std::string& machineCode,
                                         std::int64_t serviceId) override;
  // There is no remote mirror.
  void ReloadRemoteMirror(const std::string& subdomain, const Cookie& cookie) override {}

  // Every service of the file, started or not.
  core::Result<std::vector<Service>> AllServices();
  // Adds a stopped top-level service named name with the next free id and a subdomain made from
  // the name (lower-case letters, digits and hyphens; "-2", "-3" ... added to keep it unique).
  core::Result<Service> AddService(const std::string& name, const std::string& os);

  const std::string& path() const { return path_; }

 private:
  core::Result<std::vector<Service>> load();
  core::Result<void> save(const std::vector<Service>& services);
  // Loads, lets fn change the service with that id, saves when fn succeeds.
  core::Result<Service> modify(std::int64_t id, const std::function<void(Service&)>& fn);

  std::string path_;
  std::mutex mu_;
};

// A DNS label made from a display name: lower-cased, other characters as single hyphens, at most
// 63 characters; "folder" when nothing is left.
std::string SubdomainFromName(std::string_view name);

}  // namespace fennox_utils
