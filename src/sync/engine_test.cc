// The supervisor with the real engine (Debian's Syncthing behind the wrapper that lets it read
// configuration version 37): it must start from our configuration and answer on our GUI address
// with our API key.
#include <fcntl.h>
#include <signal.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "core/free_port.h"
#include "sync/process.h"
#include "testing/util.h"

namespace sync_engine {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using core::testing::Shell;
using core::testing::TempDir;
using core::testing::WaitFor;

const std::string kSource = TARNWELL_SOURCE_DIR;

// The body of GET path from the engine's REST API, "" when it does not answer 200.
std::string rest(const SyncConfig& config, const std::string& path, const std::string& key) {
  return Shell("curl -sf --max-time 5 -H 'X-API-Key: " + key + "' 'http://" + config.gui.address +
               path + "'");
}

std::optional<json::value> restJson(const SyncConfig& config, const std::string& path) {
  std::string body = rest(config, path, config.gui.apiKey);
  boost::system::error_code ec;
  json::value v = json::parse(body, ec);
  if (ec) return std::nullopt;
  return v;
}

TEST(SyncEngineTest, RealEngineRunsOurConfiguration) {
  if (!fs::exists("/usr/bin/syncthing")) GTEST_SKIP() << "syncthing is not installed";
  TempDir dir;
  std::string install = dir.path() + "/install", db = dir.path() + "/db";
  std::string folder = dir.path() + "/photos";
  fs::create_directories(install);
  fs::create_directories(db);
  fs::create_directories(folder);
  fs::copy_file(kSource + "/scripts/syncthing-wrapper", install + "/syncthing");

  boost::asio::io_context ctx;
  auto work = boost::asio::make_work_guard(ctx);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&] { ctx.run(); });

  fennox_utils::Service s;
  s.Subdomain = "photos";
  s.Name = "Photos & more";
  s.ServiceTypeId = 7;
  s.Started = 2;
  fennox_utils::SyncService peer;
  DeviceID peerId;
  peerId.fill(7);
  peer.SyncthingPeerId = DeviceIDString(peerId);
  peer.Started = 1;
  peer.MachineCode = "laptop";
  s.SyncServices = std::vector{peer};

  SyncProcessEnv env;
  env.executor = ctx.get_executor();
  env.installDir = install;
  env.dbDir = db;
  env.logFd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  env.config.discoveryServer = "default";
  env.config.stunServer = "default";
  env.config.network = {false, false, false, false};  // nothing leaves this machine
  env.config.apiBaseUrl = "https://api.example";
  env.config.listenAddresses = {"tcp://127.0.0.1:" + std::to_string(core::getFreePortOrPanic("127.0.0.1", {})),
                                "quic://127.0.0.1:" + std::to_string(core::getFreePortOrPanic("127.0.0.1", {}))};
  // Any free port: 8384 is what every engine on this machine asks for first, other tests' too.
  env.config.guiPort = [] { return core::getFreePortOrPanic("127.0.0.1", {}); };
  env.config.services = [&] {
    return std::vector<SyncedService>{{std::make_shared<const fennox_utils::Service>(s), folder}};
  };
  int logFd = env.logFd;
  {
    mutexProcess p(std::move(env));
    ASSERT_TRUE(p.startSyncthingProcess().has_value());
    // An engine that could not start is launched again with a configuration written anew (a GUI
    // port chosen again): the address to ask is the current one.
    SyncConfig config;
    auto answers = [&](std::optional<json::value>& status) {
      config = p.GetSyncthingConfig();
      return (status = restJson(config, "/rest/system/status")).has_value();
    };
    std::optional<json::value> status;
    ASSERT_TRUE(WaitFor([&] { return answers(status); }, 60s, 200ms));
    EXPECT_EQ(status->at("myID").as_string(), p.DeviceIDText());
    // Without the key the engine refuses.
    EXPECT_EQ(rest(config, "/rest/system/status", "wrong"), "");

    auto folders = restJson(config, "/rest/config/folders");
    ASSERT_TRUE(folders.has_value());
    ASSERT_EQ(folders->as_array().size(), 1u);
    const json::object& f = folders->as_array()[0].as_object();
    EXPECT_EQ(f.at("id").as_string(), "photos");
    EXPECT_EQ(f.at("label").as_string(), "Photos & more");
    EXPECT_EQ(f.at("path").as_string(), folder);
    EXPECT_EQ(f.at("paused").as_bool(), false);
    EXPECT_EQ(f.at("ignorePerms").as_bool(), true);
    EXPECT_EQ(f.at("order").as_string(), "newestFirst");
    EXPECT_EQ(f.at("maxConflicts").as_int64(), 0);
    EXPECT_EQ(f.at("versioning").at("type").as_string(), "trashcan");
    EXPECT_EQ(f.at("versioning").at("fsPath").as_string(), ".RecycleTrashBin");
    EXPECT_EQ(f.at("versioning").at("params").at("cleanoutDays").as_string(), "30");
    EXPECT_EQ(f.at("devices").as_array().size(), 2u);

    auto devices = restJson(config, "/rest/config/devices");
    ASSERT_TRUE(devices.has_value());
    bool listed = false;
    for (const auto& d : devices->as_array()) {
      if (d.at("deviceID").as_string() != peer.SyncthingPeerId) continue;
      listed = true;
      EXPECT_EQ(d.at("name").as_string(), "laptop");
      EXPECT_EQ(d.at("introducer").as_bool(), true);
    }
    EXPECT_TRUE(listed);

    auto ignores = restJson(config, "/rest/db/ignores?folder=photos");
    ASSERT_TRUE(ignores.has_value());
    const json::array& lines = ignores->at("ignore").as_array();
    EXPECT_NE(std::find(lines.begin(), lines.end(), json::value("(?d).DS_Store")), lines.end());

    // An engine killed from outside is replaced and serves again.
    pid_t first = p.Pid();
    ::kill(first, SIGKILL);
    ASSERT_TRUE(WaitFor([&] { return p.Pid() != 0 && p.Pid() != first; }, 10s, 50ms));
    ASSERT_TRUE(WaitFor([&] { return answers(status); }, 60s, 200ms));
  }
  work.reset();
  for (auto& t : threads) t.join();
  ::close(logFd);
}

}  // namespace
}  // namespace sync_engine
