#include "service/resources.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/blocking.h"
#include "core/file_util.h"
#include "core/log.h"
#include "core/task.h"
#include "process/process.h"
#include "sync/process.h"
#include "sync/reload.h"

namespace service {

Resources newResources(Instance& instance, const core::DeploymentSettings& settings,
                       asio::any_io_executor executor,
                       std::function<asio::any_io_executor()> connectionExecutor,
                       std::function<asio::any_io_executor()> tunnelExecutor) {
  Resources r;
  fennox_utils::LocalPlatform* local = nullptr;
  if (settings.apiBaseUrl == "local") {
    auto provider = std::make_unique<fennox_utils::LocalPlatform>(
        core::JoinPath(instance.dbDir, fennox_utils::kLocalServicesFile));
    local = provider.get();
    r.platform = std::move(provider);
  } else {
    r.platform = fennox_utils::NewHttpPlatform(settings.apiBaseUrl, settings.serviceDomain);
  }

  RegistryEnv env;
  env.platform = r.platform.get();
  env.machineCode = instance.machineCode;
  env.hostname = instance.hostname;
  env.dataDir = instance.dataDir;
  env.serviceDomain = settings.serviceDomain;
  if (sync_engine::mutexProcess* sync = instance.syncthingProcess.get()) {
    env.syncDeviceId = [sync] { return sync->DeviceIDText(); };
    env.restartSync = [sync](bool reset) { return sync->restart(reset); };
    env.syncConfig = [sync] { return sync->GetSyncthingConfig(); };
  }
  if (sync_engine::syncthingReloadMonitor* monitor = instance.syncthingReloadMonitor.get()) {
    env.forgetFolder = [monitor](const std::string& folder) { monitor->del(folder); };
  }
  env.runner.executor = std::move(executor);
  env.runner.db = instance.db.get();
  env.runner.installDir = instance.installDir;
  env.runner.dbDir = instance.dbDir;
  env.runner.machineCode = instance.machineCode;
  env.runner.serveNfs = NfsExport(connectionExecutor);
  env.runner.newProcess = process::NewProcessFactory(
      {.adminPassword = settings.adminPassword,
       .serviceDomain = settings.serviceDomain,
       .requireLogin = settings.requireLogin,
       .serverAddrs = settings.serverAddrs,
       .p2pTls = fennox_utils::NewTlsConfig(settings),
       .connectionExecutor = std::move(connectionExecutor),
       .tunnelExecutor = std::move(tunnelExecutor)});
  r.registry = std::make_unique<Registry>(std::move(env));
  if (local) {
    r.publisher = std::make_unique<LocalPublisher>(LocalPublisher{*local, *r.registry, *instance.db});
  }
  instance.publisher = r.publisher.get();
  instance.services = r.registry.get();
  return r;
}

void startInitialLoad(Instance& instance, Registry& registry, asio::any_io_executor executor) {
  core::Spawn(executor, "initial load", [](Instance& instance, Registry& registry) -> asio::awaitable<void> {
    asio::steady_timer retry(co_await asio::this_coro::executor);
    for (;;) {
      core::Log().Debug("load resource services begin");
      auto loaded = co_await core::RunBlocking([&] { return registry.reloadServices(false); });
      if (loaded) break;
      core::Log().Error("reload services error and retry", {{"error", loaded.error()}});
      retry.expires_after(std::chrono::seconds(1));
      co_await retry.async_wait(asio::use_awaitable);
    }
    core::Log().Debug("load resource services end");
    auto elapsed = std::chrono::steady_clock::now() - instance.runtimeSteady;
    instance.startupms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
    instance.available = true;
  }(instance, registry));
}

}  // namespace service
