#include "service/daemon.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <charconv>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <iostream>
#include <thread>
#include <vector>

#include "core/accept_loop.h"
#include "core/file_util.h"
#include "core/io_pool.h"
#include "core/log.h"
#include "core/log_sink.h"
#include "core/platform.h"
#include "core/settings.h"
#include "core/task.h"
#include "core/tcp_conn.h"
#include "fennox_utils/local_platform.h"
#include "http_server/server.h"
#include "proxy/sniff.h"
#include "service/api.h"
#include "service/flags.h"
#include "core/free_port.h"
#include "service/instance.h"
#include "service/ipc.h"
#include "service/ping.h"
#include "service/resources.h"
#include "service/service_db.h"
#include "sync/process.h"
#include "sync/reload.h"

namespace service {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using core::Log;

constexpr char kPortFile[] = "port";
constexpr int kSyncthingPort = 22000;
constexpr auto kPingTimeout = std::chrono::seconds(3);
// Connections at once on a local listener that count as a burst: once they are all gone, the
// memory they used is handed back to the system.
constexpr std::size_t kBurst = 64;

// Clean-ups registered as resources are acquired; run last-registered first.
class Cleanups {
 public:
  void Add(std::function<void()> fn) { fns_.push_back(std::move(fn)); }
  void Run() {
    while (!fns_.empty()) {
      auto fn = std::move(fns_.back());
      fns_.pop_back();
      fn();
    }
  }

 private:
  std::vector<std::function<void()>> fns_;
};

// Until the service database is open and the registry exists, there are no services to list,
// start or stop.
class NoServices : public ServiceControl {
 public:
  boost::json::array getServices() override { return {}; }
  core::Result<void> startService(std::int64_t, const std::string&, const std::string&,
                                  const std::string&) override {
    return core::Fail(core::ErrorKind::kUnavailable, "resource services are not available");
  }
  core::Result<void> stopService(const std::string&, const std::string&,
                                 const std::string&) override {
    return core::Fail(core::ErrorKind::kUnavailable, "resource services are not available");
  }
};

// Runs the io_context on a small pool of threads until it is stopped.
class IoThreads {
 public:
  explicit IoThreads(asio::io_context& ctx) : ctx_(ctx) {
    unsigned n = std::max(2u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < n; ++i) threads_.emplace_back([this] { ctx_.run(); });
  }
  void Stop() {
    ctx_.stop();
    for (auto& t : threads_) t.join();
    threads_.clear();
  }
  void Join() {
    for (auto& t : threads_) t.join();
    threads_.clear();
  }

 private:
  asio::io_context& ctx_;
  std::vector<std::thread> threads_;
};

// The port the control API asks for first: the port file's number, else "0" (any port).
std::string wantedPort(const std::string& trimmed) {
  int port = 0;
  auto [end, ec] = std::from_chars(trimmed.data(), trimmed.data() + trimmed.size(), port);
  if (ec != std::errc() || end != trimmed.data() + trimmed.size() || trimmed.empty()) return "0";
  return trimmed;
}

// Binds 127.0.0.1:port; nullopt when the port is taken or not a port at all.
std::optional<tcp::acceptor> listenLoopback(asio::io_context& ctx, const std::string& port) {
  int number = 0;
  std::from_chars(port.data(), port.data() + port.size(), number);
  if (number < 0 || number > 65535) return std::nullopt;
  boost::system::error_code ec;
  tcp::acceptor acceptor(ctx);
  tcp::endpoint endpoint(asio::ip::address_v4::loopback(), static_cast<unsigned short>(number));
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::nullopt;
  return acceptor;
}

// Serves one control-API connection: the request head is looked at first (within the head
// deadline), then the whole connection is replayed to the HTTP server.
asio::awaitable<void> serveControlConn(core::ConnPtr conn, http_server::Server& server,
                                       std::chrono::milliseconds headTimeout) {
  conn->SetReadDeadline(std::chrono::steady_clock::now() + headTimeout);
  auto sniffed = co_await proxy::HTTP(std::move(conn));
  if (!sniffed) {
    Log().Error("wrap http connection error", {{"error", sniffed.error()}});
    co_return;
  }
  if (auto served = co_await server.ServeConn(std::move(*sniffed)); !served) {
    Log().Error("http serve connection error", {{"error", served.error()}});
  }
}

// What local clients (IPC socket, control API) may hold: each listener serves at most
// maxConnections at once, and a request not read within timeout (each read of a body: within
// timeout of the previous one) loses its connection. TARNWELL_LOCAL_TIMEOUT_MS overrides the
// timeout (tests shorten it).
struct LocalLimits {
  std::chrono::milliseconds timeout{std::chrono::seconds(30)};
  std::size_t maxConnections = 1024;
};

LocalLimits localLimits() {
  LocalLimits limits;
  if (const char* text = std::getenv("TARNWELL_LOCAL_TIMEOUT_MS"); text && *text) {
    std::string_view s(text);
    long long ms = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), ms);
    if (ec == std::errc() && end == s.data() + s.size() && ms > 0) {
      limits.timeout = std::chrono::milliseconds(ms);
    }
  }
  return limits;
}

// The daemon logs everything (debug) unless TARNWELL_LOG_LEVEL names a higher level: "info",
// "warning" or "error" (scripts/run asks for info). Anything else keeps debug.
core::Level logLevel() {
  const char* text = std::getenv("TARNWELL_LOG_LEVEL");
  std::string_view name = text != nullptr ? text : "";
  if (name == "info") return core::Level::kInfo;
  if (name == "warning") return core::Level::kWarning;
  if (name == "error") return core::Level::kError;
  return core::Level::kDebug;
}

// Takes from the state in the database folder the permission bits others should not have, for
// installs made before it was kept private: the folder itself (0755), the service database and the
// per-service databases with their lock files, and the local platform's file (0600). New files get
// these modes when they are created. Links are left alone.
void limitStateModes(const std::string& dbDir) {
  auto limit = [](const std::string& path, unsigned mode) {
    if (auto r = core::LimitMode(path, mode); !r) {
      Log().Warning("limit state file mode error", {{"error", r.error()}});
    }
  };
  limit(dbDir, 0755);
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dbDir, ec)) {
    std::string name = entry.path().filename().string();
    bool state = name.ends_with(".db") || name.ends_with(".db-lock") ||
                 name == fennox_utils::kLocalServicesFile;
    if (state && entry.symlink_status(ec).type() == std::filesystem::file_type::regular) {
      limit(entry.path().string(), 0600);
    }
  }
}

// Process initialisation, run before the command line is read (even -readOs runs it).
void initProcess(Instance& instance) {
  // A peer or log reader that goes away must show up as a failed write, not end the process.
  ::signal(SIGPIPE, SIG_IGN);
  instance.runtime = std::chrono::system_clock::now();
  instance.runtimeSteady = std::chrono::steady_clock::now();
  auto dirs = core::LoadDirs();
  if (!dirs) Log().Fatal("get executable file error", {{"error", dirs.error()}});
  instance.installDir = dirs->installDir;
  instance.dbDir = dirs->dbDir;
  instance.runDir = dirs->runDir;
  instance.hostname = core::Hostname();
  auto sink = core::LogSink::New();
  if (!sink) Log().Fatal("create log pipe error", {{"error", sink.error()}});
  instance.logger = std::move(*sink);
  instance.syncthingListenAddresses = {
      "tcp://0.0.0.0:" + std::to_string(core::getFreePortOrPanic("0.0.0.0", {kSyncthingPort})),
      "quic://0.0.0.0:" + std::to_string(core::getFreePortOrPanic("0.0.0.0", {kSyncthingPort})),
  };
}

// Daemon mode: brings up the IPC socket, the control API and the service database, then serves
// until the process is ended. Returns only on the early exits (another daemon runs).
int runDaemon(Instance& instance) {
  core::LogSink& logSink = *instance.logger;
  Log().SetReportCaller(true);
  Log().SetLevel(logLevel());
  Log().SetOutput(logSink.StdFile());
  // Started by systemd with its output to the journal: every line reaches the journal with its
  // level, also while a log file captures the lines.
  if (core::StderrIsJournal()) logSink.JournalFd(STDERR_FILENO);
  Log().SetBeforeFatalExit([&logSink] { logSink.Drain(std::chrono::seconds(1)); });

  LocalLimits limits = localLimits();
  auto afterBurst = [](std::size_t peak) {
    if (peak >= kBurst) core::ReleaseFreeMemory();
  };
  asio::io_context ctx;
  Cleanups cleanups;
  auto earlyExit = [&](IoThreads* threads) {
    if (threads) threads->Stop();
    cleanups.Run();
    logSink.Drain(std::chrono::seconds(1));
    return 0;
  };

  auto ipc = getIpcListener(ctx, instance.runDir);
  if (!ipc) {
    Log().Error("get ipc listener error", {{"error", ipc.error()}});
    return earlyExit(nullptr);
  }
  cleanups.Add([&] { ipc->acceptor.close(); });
  cleanups.Add([&] { ipc->lockFile.Close(); });
  cleanups.Add([&] { ::unlink(ipc->socketPath.c_str()); });
  core::Spawn(ctx.get_executor(), "ipc accept loop",
              ipcMain(ipc->acceptor,
                      [&instance] { return instance.services.load()->getServices(); },
                      IpcOptions{limits.timeout, limits.maxConnections, afterBurst}));
  IoThreads threads(ctx);

  std::string portFile = core::JoinPath(instance.installDir, kPortFile);
  std::string port = "0";
  if (auto content = core::ReadFile(portFile)) {
    port = wantedPort(core::TrimSpace(*content));
    if (port != "0" && pingDaemon(port, kPingTimeout)) return earlyExit(&threads);
  }

  auto settings = core::LoadDeploymentSettings(instance.dbDir);
  if (!settings) Log().Fatal("read deployment settings error", {{"error", settings.error()}});
  http_server::ServerOptions serverOptions;
  serverOptions.headerReadTimeout = limits.timeout;
  serverOptions.bodyReadTimeout = limits.timeout;
  serverOptions.writeTimeout = limits.timeout;
  http_server::Server httpServer(newApi(instance, settings->serviceDomain), serverOptions);
  auto listener = listenLoopback(ctx, port);
  if (!listener) listener = listenLoopback(ctx, "0");
  if (!listener) Log().Fatal("create random tcp listener error");
  cleanups.Add([&] { listener->close(); });

  std::string bound = std::to_string(listener->local_endpoint().port());
  // Every local client reads the port; none may change it.
  if (auto written = core::WriteFileAtomic(portFile, bound, 0644); !written) {
    Log().Fatal("write port to file error", {{"error", written.error()}});
  }

  limitStateModes(instance.dbDir);

  instance.db = openServiceDb(instance.dbDir);
  cleanups.Add([&] { instance.db.reset(); });
  auto dataDir = getDataDir(*instance.db);
  if (!dataDir) Log().Fatal("get data directory error", {{"error", dataDir.error()}});
  instance.dataDir = *dataDir;
  instance.machineCode = getMachineCode(*instance.db);
  Log().Info("machineCode=" + instance.machineCode);

  // The sync engine's folder list follows the registry, made below; until then it is empty.
  std::atomic<Registry*> registry{nullptr};
  Log().Debug("start syncthing process begin");
  sync_engine::SyncProcessEnv syncEnv;
  syncEnv.executor = ctx.get_executor();
  syncEnv.installDir = instance.installDir;
  syncEnv.dbDir = instance.dbDir;
  syncEnv.logFd = logSink.StdFile();
  // TARNWELL_SYNC_LOG: a file for the engine's own output instead of the daemon's log.
  if (const char* file = std::getenv("TARNWELL_SYNC_LOG"); file != nullptr && *file) {
    syncEnv.logFile = file;
  }
  syncEnv.config.discoveryServer = settings->discoveryServer;
  syncEnv.config.stunServer = settings->stunServer;
  syncEnv.config.apiBaseUrl = settings->apiBaseUrl;
  syncEnv.config.network = settings->syncNetwork;
  syncEnv.config.listenAddresses = instance.syncthingListenAddresses;
  syncEnv.config.services = [&registry] {
    Registry* r = registry.load();
    return r ? r->syncedServices() : std::vector<sync_engine::SyncedService>{};
  };
  syncEnv.config.watchFolder = [&instance](const std::string& folder) {
    if (auto* monitor = instance.syncthingReloadMonitor.get()) monitor->add(folder);
  };
  instance.syncthingProcess = std::make_unique<sync_engine::mutexProcess>(std::move(syncEnv));
  if (auto started = instance.syncthingProcess->startSyncthingProcess(); !started) {
    Log().Fatal("start syncthing process error", {{"error", started.error()}});
  }
  cleanups.Add([&] { instance.syncthingProcess->stop(); });
  Log().Debug("start syncthing process complete");

  instance.syncthingReloadMonitor = std::make_unique<sync_engine::syncthingReloadMonitor>(
      ctx.get_executor(), [&registry]() -> core::Result<void> {
        Registry* r = registry.load();
        if (!r) return {};
        return r->reloadServices(false);
      });
  instance.syncthingReloadMonitor->run();
  cleanups.Add([&] { instance.syncthingReloadMonitor->stop(); });

  auto peerId = p2pPeerId(*instance.db);
  if (!peerId) Log().Fatal("create p2p peer id error", {{"error", peerId.error()}});
  instance.p2pPeerId = *peerId;

  if (auto exe = core::ExecutablePath()) {
    std::string pem = core::JoinPath(exe->substr(0, exe->rfind('/') + 1),
                                     fennox_utils::kExtraRootCertFile);
    if (auto added = fennox_utils::AddRootCertificate(pem); !added) {
      Log().Warning("add root certificate error", {{"error", added.error()}});
    }
  }
  // The file services' connections each run on one thread of a pool of single-threaded contexts,
  // as an event loop per worker does: no hand-over between threads on every completion.
  core::IoPool connections(std::max(2u, std::thread::hardware_concurrency()));
  // The tunnel sessions likewise, on a pool of their own: a session that encrypts a download
  // never shares its thread with the file connection that serves it.
  core::IoPool tunnels(std::max(2u, std::thread::hardware_concurrency() / 4));
  Resources resources = newResources(instance, *settings, ctx.get_executor(),
                                     [&connections] { return connections.Next(); },
                                     [&tunnels] { return tunnels.Next(); });
  registry = resources.registry.get();
  startInitialLoad(instance, *resources.registry, ctx.get_executor());

  auto serveControl = [&httpServer, timeout = limits.timeout](tcp::socket socket) {
    return serveControlConn(core::NewTcpConn(std::move(socket)), httpServer, timeout);
  };
  core::AcceptOptions accept;
  accept.name = "control api";
  accept.errorText = "listener accept connection error";
  accept.maxConnections = limits.maxConnections;
  accept.onIdle = afterBurst;
  core::Spawn(ctx.get_executor(), "control api accept loop",
              core::AcceptLoop(*listener, serveControl, std::move(accept)));
  threads.Join();
  return 0;
}

}  // namespace

int Main(int argc, char** argv) {
  static Instance instance;
  static NoServices noServices;
  instance.services = &noServices;
  initProcess(instance);

  Flags flags;
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string program = argc > 0 ? argv[0] : "TarnwellService";
  FlagParse parsed = ParseFlags(args, flags);
  if (parsed.outcome == FlagParse::Outcome::kHelp) {
    std::cerr << Usage(program);
    return 0;
  }
  if (parsed.outcome == FlagParse::Outcome::kBad) {
    std::cerr << parsed.complaint << "\n" << Usage(program);
    return 2;
  }

  if (flags.readOs) {
    std::cout << "goos=\"" << core::GoosName() << "\"\n";
    return 0;
  }
  if (flags.cleanAllMountDirs) return 0;

  core::RaiseOpenFileLimit();
  core::LimitAllocatorCaches();
  ::umask(0);

  if (flags.writeConf) {
    writeConf(instance.dbDir, flags.writeDataDir);
    return 0;
  }
  return runDaemon(instance);
}

}  // namespace service
