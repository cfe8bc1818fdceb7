// The daemon's process-wide state.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/kv_store.h"
#include "core/log_sink.h"
#include "service/service_control.h"

namespace sync_engine {
class mutexProcess;
class syncthingReloadMonitor;
}  // namespace sync_engine

namespace service {

struct LocalPublisher;

// One per process, alive for the whole process. Fields other than `available` and `startupms`
// are written during start-up, before any task that reads them starts.
struct Instance {
  Instance();
  ~Instance();  // where the supervisor types are complete

  std::chrono::system_clock::time_point runtime;   // when the process started
  std::chrono::steady_clock::time_point runtimeSteady;  // the same moment, for elapsed times
  std::unique_ptr<core::KvStore> db;               // the service database
  std::string machineCode;  // this computer's identifier towards the platform
  std::string installDir;   // holds the executable, the port file and log files
  std::string dbDir;        // the service database and the per-service databases
  std::string runDir;       // the IPC socket and its lock file
  std::string hostname;     // without a trailing ".local"
  std::string dataDir;      // default parent folder of service folders
  std::string p2pPeerId;
  // The sync engine's tcp:// and quic:// listen addresses, fixed for the life of the process.
  std::vector<std::string> syncthingListenAddresses;
  std::unique_ptr<core::LogSink> logger;  // the log sink every log writer shares
  // The service registry, and local publishing in local platform mode (else null); set once the
  // service database is open, read by the control channels at any time.
  std::atomic<ServiceControl*> services{nullptr};
  std::atomic<LocalPublisher*> publisher{nullptr};
  // The sync engine supervisor and the sync reload monitor, made during start-up before the
  // registry.
  std::unique_ptr<sync_engine::mutexProcess> syncthingProcess;
  std::unique_ptr<sync_engine::syncthingReloadMonitor> syncthingReloadMonitor;

  // Set once, when the first reload of the services succeeded.
  std::atomic<bool> available{false};
  std::atomic<std::int64_t> startupms{0};
};

}  // namespace service
