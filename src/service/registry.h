// The service registry: which resource services run on this computer. The platform is the
// authority; a reload brings the set of runners in line with the platform's list of this
// computer's services, deciding each new service's folder on the way. Starting and stopping a
// service on the user's behalf are platform calls followed by a reload.
#pragma once

#include <boost/json/array.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/kv_store.h"
#include "fennox_utils/service.h"
#include "service/runner.h"
#include "service/service_control.h"

namespace service {

struct RegistryEnv {
  fennox_utils::Platform* platform = nullptr;
  std::string machineCode;
  std::string hostname;
  std::string dataDir;        // default parent of service folders
  std::string serviceDomain;  // a service's public host is subdomain + "." + serviceDomain
  // The sync engine's own device id, sent with the registration; empty until it runs.
  std::function<std::string()> syncDeviceId = [] { return std::string(); };
  // Restarts the sync engine with a folder list rebuilt from the registry; the end of every
  // reload. Succeeds at once until the sync engine is supervised.
  std::function<core::Result<void>(bool reset)> restartSync = [](bool) {
    return core::Result<void>{};
  };
  // A copy of the sync engine's configuration, for file services.
  std::function<sync_engine::SyncConfig()> syncConfig = [] { return sync_engine::SyncConfig{}; };
  // Stops watching a stopped service's folder for the sync engine's marker.
  std::function<void(const std::string& folder)> forgetFolder = [](const std::string&) {};
  RunnerEnv runner;  // runner.db is the service database; runner.callback is set by Registry
};

// Thread-safe. Reloads are serialised by reloadMutex; the map itself is read by listings at any
// time. Every operation but getServices and getLocalMount blocks (platform requests, stopping
// runners): call them off the I/O threads.
class Registry : public ServiceControl {
 public:
  explicit Registry(RegistryEnv env);
  ~Registry() override;

  // Fetches the platform's list and brings the runners in line with it: kept services get the new
  // record, vanished ones are stopped and removed, new ones get a runner (top-level services
  // first, then child services inside their parent's folder). Entries whose subdomain is not a
  // DNS label are skipped (and logged). Ends by restarting the sync engine with reset.
  core::Result<void> reloadServices(bool reset);

  boost::json::array getServices() override;
  // Starts the service on the platform and stores its folder (servePath, or the default folder,
  // made) before any reload can see it started, then reloads.
  core::Result<void> startService(std::int64_t serviceId, const std::string& servePath,
                                  const std::string& cookieName,
                                  const std::string& cookieValue) override;
  core::Result<void> stopService(const std::string& subdomain, const std::string& cookieName,
                                 const std::string& cookieValue) override;

  // Whether the runner's service counts as locally mounted.
  bool getLocalMount(const serviceProcess& runner);

  // The default folder of a service: dataDir joined with its public host name.
  std::string defaultFolder(const std::string& subdomain) const;

  // The running services with their folders, for the sync engine's configuration.
  std::vector<sync_engine::SyncedService> syncedServices();

  // Stops every runner (the end of a test; the daemon never stops its runners).
  void StopAll();

 private:
  // The link handed to file services.
  class callback : public Callback {
   public:
    explicit callback(Registry& r) : r_(r) {}
    boost::json::array GetLocalServices() override { return r_.getServices(); }
    sync_engine::SyncConfig GetSyncthingConfig() override { return r_.env_.syncConfig(); }
    core::Result<void> ReloadServices(bool reset) override { return r_.reloadServices(reset); }
    core::Result<void> StartService(std::int64_t id, const std::string& servePath,
                                    const std::string& name, const std::string& value) override {
      return r_.startService(id, servePath, name, value);
    }
    core::Result<void> StopService(const std::string& subdomain, const std::string& name,
                                   const std::string& value) override {
      return r_.stopService(subdomain, name, value);
    }

   private:
    Registry& r_;
  };

  // startService up to its reload: the platform's start, the folder and the local-mount mark.
  core::Result<void> startAndStoreFolder(std::int64_t serviceId, const std::string& servePath,
                                         const std::string& cookieName,
                                         const std::string& cookieValue);
  // The folder stored for a new service, or its default folder (then stored).
  core::Result<std::string> decideServePath(const std::string& subdomain);
  void startRunner(const fennox_utils::Service& s, std::string basePath, std::string servePath);
  std::map<std::string, std::shared_ptr<serviceProcess>> snapshot();

  RegistryEnv env_;
  callback callback_{*this};
  std::mutex reloadMutex_;
  std::mutex mapMu_;  // guards services_ only; never held while calling out
  std::map<std::string, std::shared_ptr<serviceProcess>> services_;
};

}  // namespace service
