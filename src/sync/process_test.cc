#include "sync/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/file_util.h"
#include "sync/engines.h"
#include "sync/xml.h"
#include "testing/util.h"

namespace sync_engine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using core::testing::Shell;
using core::testing::TempDir;
using core::testing::WaitFor;

const std::string kSource = TARNWELL_SOURCE_DIR;

// Whether pid runs: a zombie nobody reaps (an orphan in a container) counts as ended.
bool alive(pid_t pid) {
  auto stat = core::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return false;
  auto close = stat->rfind(')');
  return close != std::string::npos && stat->compare(close + 2, 1, "Z") != 0;
}

// I/O threads for the supervisor, an install folder holding engine as "syncthing", a database
// folder and a log file.
struct Bench {
  explicit Bench(const std::string& engine) {
    fs::create_directories(install);
    fs::create_directories(db);
    if (!engine.empty()) fs::copy_file(engine, install + "/syncthing");
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { ctx.run(); });
    logFd = ::open((dir.path() + "/log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  }
  ~Bench() {
    process.reset();
    work.reset();
    for (auto& t : threads) t.join();
    ::close(logFd);
  }
  mutexProcess& make(std::chrono::milliseconds exitDelay = 200ms) {
    SyncProcessEnv env;
    env.executor = ctx.get_executor();
    env.installDir = install;
    env.dbDir = db;
    env.logFd = logFd;
    env.exitRestartDelay = exitDelay;
    env.config.discoveryServer = "default";
    env.config.stunServer = "default";
    env.config.network = {false, false, false, false};  // nothing leaves this machine
    env.config.apiBaseUrl = "https://api.example";
    env.config.listenAddresses = {"tcp://0.0.0.0:22000", "quic://0.0.0.0:22000"};
    env.config.services = [this] { return services; };
    process = std::make_unique<mutexProcess>(std::move(env));
    return *process;
  }
  std::string home() const { return db + "/syncthing"; }
  // The engine runs the fake recorded so far, one line each.
  std::vector<std::string> runs() const {
    std::vector<std::string> lines;
    std::istringstream in(core::ReadFile(home() + "/runs").value_or(""));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  TempDir dir;
  std::string install = dir.path() + "/install", db = dir.path() + "/db";
  boost::asio::io_context ctx;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work{
      ctx.get_executor()};
  std::vector<std::thread> threads;
  int logFd = -1;
  std::vector<SyncedService> services;
  std::unique_ptr<mutexProcess> process;
};

const std::string kFake = kSource + "/tests/engines/fake-syncthing";

TEST(SyncProcessTest, StartsTheEngineAsDescribed) {
  Bench b(kFake);
  mutexProcess& p = b.make();
  ASSERT_TRUE(p.startSyncthingProcess().has_value());
  ASSERT_TRUE(WaitFor([&] { return b.runs().size() == 1; }));
  std::string run = b.runs()[0];
  EXPECT_NE(run.find(std::to_string(p.Pid()) + " -no-browser -home=" + b.home() + " STMONITORED=1 HOME=" +
                     b.home() + " PWD=" + b.install + " HOMES=1"),
            std::string::npos)
      << run;
  EXPECT_EQ(run.find("-reset-deltas"), std::string::npos);

  auto id = LoadDeviceID(b.home() + "/cert.pem", b.home() + "/key.pem");
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(p.DeviceIDText(), DeviceIDString(*id));
  SyncConfig config = p.GetSyncthingConfig();
  EXPECT_EQ(config.gui.apiKey.size(), 32u);
  EXPECT_EQ(config.version, 37);
  struct stat st;
  ASSERT_EQ(::stat((b.home() + "/config.xml").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(core::ReadFile(b.home() + "/config.xml").value_or(""), SyncConfigXml(config));
}

TEST(SyncProcessTest, RestartsAnEngineThatEnds) {
  Bench b(kFake);
  mutexProcess& p = b.make(300ms);
  ASSERT_TRUE(p.startSyncthingProcess().has_value());
  ASSERT_TRUE(WaitFor([&] { return b.runs().size() == 1 && p.Pid() != 0; }));
  pid_t first = p.Pid();
  auto killedAt = std::chrono::steady_clock::now();
  ::kill(first, SIGKILL);
  ASSERT_TRUE(WaitFor([&] { return b.runs().size() == 2; }));
  // Not at once: an engine that keeps failing must not spin.
  EXPECT_GE(std::chrono::steady_clock::now() - killedAt, 300ms);
  EXPECT_NE(p.Pid(), first);
  EXPECT_EQ(b.runs()[1].find("-reset-deltas"), std::string::npos);
}

TEST(SyncProcessTest, ResetKillsRelaunchesWithResetDeltasAndDropsTheIndex) {
  Bench b(kFake);
  mutexProcess& p = b.make(5s);  // the relaunch must come from the kill, not the exit delay
  ASSERT_TRUE(p.startSyncthingProcess().has_value());
  ASSERT_TRUE(WaitFor([&] { return b.runs().size() == 1 && p.Pid() != 0; }));
  pid_t first = p.Pid();
  fs::create_directories(b.home() + "/index-v0.14.0.db/sub");
  std::ofstream(b.home() + "/index-v0.14.0.db/sub/000001.ldb") << "index";
  // A larger file than the next configuration: nothing of it may remain.
  std::ofstream(b.home() + "/config.xml") << std::string(200000, 'x');
  ASSERT_TRUE(p.restart(true).has_value());
  ASSERT_TRUE(WaitFor([&] { return b.runs().size() == 2; }, 3s));
  EXPECT_FALSE(alive(first));
  EXPECT_NE(b.runs()[1].find("-no-browser -home=" + b.home() + " -reset-deltas "), std::string::npos)
      << b.runs()[1];
  EXPECT_FALSE(fs::exists(b.home() + "/index-v0.14.0.db"));
  EXPECT_EQ(core::ReadFile(b.home() + "/config.xml").value_or(""), SyncConfigXml(p.GetSyncthingConfig()));

  // A plain restart right after a reset keeps the reset: whether it comes while the kill is
  // pending or ends the reset launch already made (before that engine wrote its line), some
  // launch drops the index.
  fs::create_directories(b.home() + "/index-v0.14.0.db/sub");
  ASSERT_TRUE(p.restart(true).has_value());
  ASSERT_TRUE(p.restart(false).has_value());
  ASSERT_TRUE(WaitFor([&] {
    auto runs = b.runs();
    pid_t now = p.Pid();
    return runs.size() >= 3 && now != 0 && runs.back().starts_with(std::to_string(now) + " ");
  }, 3s));
  EXPECT_FALSE(fs::exists(b.home() + "/index-v0.14.0.db"));
}

TEST(SyncProcessTest, NothingStartsAfterStop) {
  Bench b(kFake);
  mutexProcess& p = b.make(0ms);
  ASSERT_TRUE(p.startSyncthingProcess().has_value());
  ASSERT_TRUE(WaitFor([&] { return b.runs().size() == 1 && p.Pid() != 0; }));
  pid_t first = p.Pid();
  p.stop();
  ASSERT_TRUE(WaitFor([&] { return !alive(first) && p.Pid() == 0; }));
  EXPECT_TRUE(p.restart(true).has_value());
  std::this_thread::sleep_for(300ms);  // time for a wrong relaunch to show
  EXPECT_EQ(b.runs().size(), 1u);
  EXPECT_EQ(p.Pid(), 0);
}

TEST(SyncProcessTest, StartFailures) {
  {
    Bench missing("");
    auto started = missing.make().startSyncthingProcess();
    ASSERT_FALSE(started.has_value());
    EXPECT_TRUE(started.error().Is(core::ErrNotExist)) << started.error().text();
  }
  {
    Bench noKeys(kFake);
    ::setenv("FAKE_SYNCTHING_NO_KEYS", "1", 1);
    auto started = noKeys.make().startSyncthingProcess();
    ::unsetenv("FAKE_SYNCTHING_NO_KEYS");
    ASSERT_FALSE(started.has_value());
    EXPECT_TRUE(noKeys.runs().empty());
  }
  {
    // A home where the configuration cannot be written: no engine starts.
    Bench b(kFake);
    mutexProcess& p = b.make();
    fs::create_directories(b.home() + "/config.xml");
    auto started = p.startSyncthingProcess();
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(p.Pid(), 0);
    EXPECT_TRUE(b.runs().empty());
  }
}

// Leftover engines are recognised by executable path, or the marker a wrapper's engine inherits,
// and home together: copies of a shell stand in for engines, their "-home=" argument as the
// shell's $0.
TEST(SyncProcessTest, LeftoverEnginesOfTheSameExecutableAndHomeAreKilled) {
  TempDir dir;
  std::string ours = dir.path() + "/install/syncthing", other = dir.path() + "/other/syncthing";
  for (const std::string& exe : {ours, other}) {
    fs::create_directories(fs::path(exe).parent_path());
    fs::copy_file("/bin/bash", exe);
  }
  std::string home = dir.path() + "/db/syncthing";
  auto start = [](const std::string& exe, const std::string& home, const std::string& marker = "") {
    std::string env = marker.empty() ? "" : std::string(kEngineMarker) + "=" + marker + " ";
    std::string pid = Shell(env + exe + " -c 'sleep 100; :' -home=" + home + " >/dev/null 2>&1 & echo $!");
    return static_cast<pid_t>(std::stoi(pid));
  };
  pid_t leftover = start(ours, home);
  pid_t wrapped = start(other, home, ours);  // what a wrapper around the engine execs
  pid_t otherHome = start(ours, home + "-2");
  pid_t otherExe = start(other, home);
  pid_t otherMarker = start(other, home, other + "-not-ours");
  auto listed = [&] {
    std::vector<pid_t> pids = listEngines(ours, home);
    std::sort(pids.begin(), pids.end());
    return pids;
  };
  std::vector<pid_t> expected{leftover, wrapped};
  std::sort(expected.begin(), expected.end());
  ASSERT_TRUE(WaitFor([&] { return listed() == expected; }));
  KillProcesses(listEngines(ours, home));
  EXPECT_TRUE(WaitFor([&] { return !alive(leftover) && !alive(wrapped); }));
  EXPECT_TRUE(alive(otherHome));
  EXPECT_TRUE(alive(otherExe));
  EXPECT_TRUE(alive(otherMarker));
  KillProcesses({otherHome, otherExe, otherMarker});
}

}  // namespace
}  // namespace sync_engine
