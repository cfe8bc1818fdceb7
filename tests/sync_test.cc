// The daemon and its sync engine: start-up needs a working engine, the engine ends with a killed
// daemon, an engine left by an earlier run is ended by the next start, and two daemons whose
// platforms name each other as peers keep one folder synchronised through their real engines,
// which are told each other's loopback address (every discovery feature is off in tests, and the
// engine does not announce loopback addresses).
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <regex>

#include "core/file_util.h"
#include "daemon_harness.h"
#include "fennox_utils/records.h"
#include "testing/util.h"

namespace tarnwell_test {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;

std::string readAll(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A shell command's standard output without its line end.
std::string shell(const std::string& command) { return core::TrimSpace(core::testing::Shell(command)); }

TEST(SyncTest, StartFailsWithoutAWorkingEngine) {
  for (const char* engine : {"", "#!/bin/sh\nexit 0\n"}) {  // missing; leaves no key pair
    SCOPED_TRACE(engine);
    DaemonRoot d;
    fs::remove(d.installDir / "syncthing");
    if (*engine) {
      std::ofstream(d.installDir / "syncthing") << engine;
      fs::permissions(d.installDir / "syncthing", fs::perms::owner_all);
    }
    d.Setup(d.dataDir.string());
    pid_t pid = d.Start();
    EXPECT_EQ(d.Wait(pid, 20s), 1);
    EXPECT_NE(d.Stderr(0).find("start syncthing process error"), std::string::npos) << d.Stderr(0);
  }
}

// One daemon of the pair: its platform lists one service, "shared", synchronised with peerId.
struct Side {
  DaemonRoot root;
  std::string id;  // its engine's device id
  fs::path folder;

  Side() {
    root.InstallEngine(fs::path(TARNWELL_SOURCE_DIR) / "scripts/syncthing-wrapper");
    root.env["TARNWELL_API_BASE_URL"] = "local";
    root.Setup(root.dataDir.string());
    // The engine's identity made ahead, so that each platform can name the other.
    shell("syncthing -generate=" + root.syncHome().string() + " >/dev/null 2>&1");
    id = shell("syncthing -home=" + root.syncHome().string() + " -device-id");
    folder = root.dataDir / "shared.tarnwell.local";
  }
  void listPeer(const std::string& peerId) {
    fennox_utils::Service s;
    s.Id = 1;
    s.Subdomain = "shared";
    s.Name = "Shared";
    s.ServiceTypeId = 7;
    s.Started = 2;
    fennox_utils::SyncService peer;
    peer.Started = 1;
    peer.Subdomain = "shared";
    peer.MachineCode = "peer";
    peer.SyncthingPeerId = peerId;
    s.SyncServices = std::vector{peer};
    std::ofstream(root.dbDir / "local_services.json") << json::serialize(json::array{fennox_utils::ToJson(s)});
  }
  // The engine's GUI address and API key from the configuration the daemon wrote.
  std::pair<std::string, std::string> gui() const {
    std::string xml = readAll(root.syncHome() / "config.xml");
    std::smatch address, key;
    std::regex_search(xml, address, std::regex("<address>(127\\.0\\.0\\.1:[0-9]+)</address>"));
    std::regex_search(xml, key, std::regex("<apikey>([A-Za-z0-9]+)</apikey>"));
    if (address.empty() || key.empty()) return {};
    return {address[1], key[1]};
  }
  std::string rest(const std::string& path, const std::string& patch = "") const {
    auto [address, key] = gui();
    if (address.empty()) return {};
    std::string body = patch.empty() ? "" : " -X PATCH -d '" + patch + "'";
    return shell("curl -sf --max-time 5 -H 'X-API-Key: " + key + "'" + body + " 'http://" + address + path + "'");
  }
  // Gives this engine the loopback address where the other side's engine listens for peers.
  void tellAddressOf(const Side& other) {
    std::smatch port;
    std::string xml = readAll(other.root.syncHome() / "config.xml");
    ASSERT_TRUE(std::regex_search(xml, port, std::regex("<listenAddress>tcp://0\\.0\\.0\\.0:([0-9]+)<")));
    rest("/rest/config/devices/" + other.id,
         R"({"addresses":["tcp://127.0.0.1:)" + port[1].str() + R"("]})");
  }
  bool engineAnswers() const { return rest("/rest/system/status").find("\"myID\"") != std::string::npos; }
};

// The engine ends with its daemon, even one killed with no chance to stop it (through the
// Debian wrapper, which execs the real engine).
TEST(SyncTest, EngineEndsWithAKilledDaemon) {
  if (!fs::exists("/usr/bin/syncthing")) GTEST_SKIP() << "syncthing is not installed";
  Side side;
  pid_t daemon = side.root.Start();
  ASSERT_TRUE(WaitFor([&] { return side.engineAnswers(); }, 60s)) << side.root.Stderr(0);
  ASSERT_EQ(side.root.Engines().size(), 1u);
  side.root.Kill(daemon);
  EXPECT_TRUE(WaitFor([&] { return side.root.Engines().empty(); }, 1s));
}

// An engine left from an earlier run (on a system without a parent-death signal, or started by
// a daemon of an older version) is ended by the next start, although the Debian wrapper execs
// the real engine and the engine's executable is not the install folder's "syncthing".
TEST(SyncTest, EngineLeftByAnEarlierRunIsEndedAtTheNextStart) {
  if (!fs::exists("/usr/bin/syncthing")) GTEST_SKIP() << "syncthing is not installed";
  Side side;
  std::string exe = (side.root.installDir / "syncthing").string();
  pid_t left = std::stoi(shell("cd " + side.root.installDir.string() + " && TARNWELL_SYNC_ENGINE=" + exe +
                               " STMONITORED=1 setsid " + exe + " -no-browser -home=" +
                               side.root.syncHome().string() + " >/dev/null 2>&1 & echo $!"));
  ASSERT_TRUE(WaitFor([&] { return side.root.Engines().size() == 1; }, 10s));

  side.root.StartAndWait();
  EXPECT_TRUE(WaitFor([&] { return ::kill(left, 0) != 0; }, 10s));
  ASSERT_TRUE(WaitFor([&] { return side.engineAnswers(); }, 60s)) << side.root.Stderr(0);
  std::vector<pid_t> engines = side.root.Engines();
  ASSERT_EQ(engines.size(), 1u);
  EXPECT_NE(engines[0], left);
}

TEST(SyncTest, TwoDaemonsSynchroniseAFolderThroughTheirEngines) {
  if (!fs::exists("/usr/bin/syncthing")) GTEST_SKIP() << "syncthing is not installed";
  Side a, b;
  ASSERT_FALSE(a.id.empty());
  ASSERT_FALSE(b.id.empty());
  a.listPeer(b.id);
  b.listPeer(a.id);
  fs::create_directories(a.folder / ".stfolder");
  std::ofstream(a.folder / "hello.txt") << "from a";

  a.root.StartAndWait();
  // The second daemon picks its engine's ports once the first engine holds its own.
  ASSERT_TRUE(WaitFor([&] { return a.engineAnswers(); }, 60s)) << a.root.Stderr(0);
  std::string xml = readAll(a.root.syncHome() / "config.xml");
  for (const char* feature : {"localAnnounceEnabled", "globalAnnounceEnabled", "relaysEnabled", "natEnabled"}) {
    EXPECT_NE(xml.find("<" + std::string(feature) + ">false<"), std::string::npos) << feature;
  }
  b.root.StartAndWait();
  ASSERT_TRUE(WaitFor([&] { return b.engineAnswers(); }, 60s)) << b.root.Stderr(0);
  // B's folder appears only now: the reload monitor picks it up once it holds its marker.
  EXPECT_EQ(b.rest("/rest/config/folders"), "[]");
  fs::create_directories(b.folder / ".stfolder");
  ASSERT_TRUE(WaitFor([&] { return b.rest("/rest/config/folders").find("\"shared\"") != std::string::npos; },
                      30s));
  ASSERT_TRUE(WaitFor([&] { return b.engineAnswers(); }, 60s)) << b.root.Stderr(0);

  // With every discovery off, each engine is told where the other listens.
  a.tellAddressOf(b);
  b.tellAddressOf(a);
  EXPECT_TRUE(WaitFor([&] { return readAll(b.folder / "hello.txt") == "from a"; }, 90s))
      << "a: " << a.rest("/rest/system/connections") << "\nb: " << b.rest("/rest/system/connections");
}

}  // namespace
}  // namespace tarnwell_test
