// The daemon's resource services: the platform provider chosen by the deployment settings (the
// local services file for "local", else the platform's HTTPS API), the registry over it, local
// publishing, and the initial load that retries every second until the platform answers.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <memory>

#include "core/settings.h"
#include "fennox_utils/local_platform.h"
#include "service/instance.h"
#include "service/local_publish.h"
#include "service/registry.h"

namespace service {

// Lives as long as the daemon.
struct Resources {
  std::unique_ptr<fennox_utils::Platform> platform;
  std::unique_ptr<Registry> registry;
  std::unique_ptr<LocalPublisher> publisher;  // local mode only
};

// Builds the platform and the registry over the daemon's state (its database, machine code,
// directories) and makes the registry the one the control channels use. Runners work on
// executor; the registry's reloads end by restarting the daemon's sync engine, when it has one.
// Call once the service database is open and the sync engine supervisor is made. The file
// services' connections run on the executors connectionExecutor gives (unset: the listeners'),
// their tunnel sessions on those tunnelExecutor gives (unset: the runners').
Resources newResources(Instance& instance, const core::DeploymentSettings& settings,
                       asio::any_io_executor executor,
                       std::function<asio::any_io_executor()> connectionExecutor = {},
                       std::function<asio::any_io_executor()> tunnelExecutor = {});

// Starts the initial load as a task on executor: reloads (on the blocking pool) until one
// succeeds, each failure logged and followed by one second's wait, then sets instance.startupms
// and instance.available. instance and registry live as long as the daemon.
void startInitialLoad(Instance& instance, Registry& registry, asio::any_io_executor executor);

}  // namespace service
