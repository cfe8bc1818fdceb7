#include "service/runner.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "service/service_db.h"
#include "testing/util.h"

namespace service {
namespace {

using namespace std::chrono_literals;
using tcp = asio::ip::tcp;

// A file-service process that serves until stopped, or returns at once when told to.
class FakeProcess : public FileProcess {
 public:
  explicit FakeProcess(bool returnAtOnce) : returnAtOnce_(returnAtOnce) {}
  asio::awaitable<core::Result<void>> Run(Listener&, Listener&) override {
    runs++;
    asio::steady_timer tick(co_await asio::this_coro::executor);
    // Stop only sets an atomic flag from another thread, so the loop wakes every 5 ms to look at
    // it. Run therefore ends shortly after Stop, not inside it.
    while (!returnAtOnce_ && !stopped_) {
      tick.expires_after(5ms);
      co_await tick.async_wait(asio::use_awaitable);
    }
    co_return core::Fail(core::ErrorKind::kClosed, "process ended");
  }
  void Stop() override { stopped_ = true; }

  // Shared by all instances, so the count goes on when the runner makes another process; the
  // fixture sets it back to zero for each test.
  static inline std::atomic<int> runs{0};

 private:
  bool returnAtOnce_;
  std::atomic<bool> stopped_{false};
};

class RunnerTest : public ::testing::Test {
 protected:
  RunnerTest() {
    db = std::move(*core::KvStore::Open(dir.path() + "/service.db"));
    env.executor = io.executor();
    env.db = db.get();
    env.dbDir = dir.path();
    env.restartDelay = 300ms;
    env.newProcess = [this](const ProcessArgs& args) {
      created++;
      lastArgs = args;
      return std::make_unique<FakeProcess>(returnAtOnce);
    };
    FakeProcess::runs = 0;
  }
  ~RunnerTest() override {
    io.Finish();
  }

  // The base path is empty, so the runner's folder is the temporary directory itself. The runner
  // keeps a reference to env, which is why env lives in the fixture.
  std::shared_ptr<serviceProcess> start(const std::string& subdomain) {
    fennox_utils::Service s;
    s.Id = 1;
    s.Subdomain = subdomain;
    auto runner = std::make_shared<serviceProcess>(env, s, "", dir.path());
    asio::co_spawn(runner->strand(), runner->run(), asio::detached);
    return runner;
  }

  std::string stored(const std::string& subdomain) {
    // The value is copied into out while the transaction is open; a missing bucket or key gives an
    // empty string.
    std::string out;
    (void)db->View([&](core::ReadTx& tx) -> core::Result<void> {
      if (auto b = tx.GetBucket(BucketListenAddr)) out = std::string(b->Get(subdomain).value_or(""));
      return {};
    });
    return out;
  }

  core::testing::TempDir dir;
  std::unique_ptr<core::KvStore> db;
  core::testing::IoThreads io;
  RunnerEnv env;
  std::atomic<int> created{0};
  bool returnAtOnce = false;
  ProcessArgs lastArgs;
};

TEST_F(RunnerTest, KeepsItsPortAcrossRestarts) {
  auto first = start("photos");
  ASSERT_TRUE(core::testing::WaitFor([&] { return !first->getListenAddr().first.empty(); }));
  auto [zeb, nfs] = first->getListenAddr();
  EXPECT_EQ(zeb.rfind("[::]:", 0), 0u) << zeb;
  EXPECT_EQ(nfs.rfind("127.0.0.1:", 0), 0u) << nfs;
  EXPECT_EQ(stored("photos"), zeb);
  EXPECT_EQ(lastArgs.dbPath, dir.path() + "/photos.db");
  EXPECT_EQ(lastArgs.folder, dir.path());
  first->stop();
  EXPECT_EQ(first->getListenAddr().first, "");

  auto second = start("photos");
  ASSERT_TRUE(core::testing::WaitFor([&] { return !second->getListenAddr().first.empty(); }));
  EXPECT_EQ(second->getListenAddr().first, zeb) << "the stored port is bound again";
  second->stop();
}

TEST_F(RunnerTest, ATakenPortIsReplacedAndStored) {
  tcp::acceptor other(io.context(), tcp::endpoint(tcp::v6(), 0));
  std::string taken = "[::]:" + std::to_string(other.local_endpoint().port());
  (void)db->Update([&](core::WriteTx& tx) -> core::Result<void> {
    return (*tx.CreateBucketIfNotExists(BucketListenAddr)).Put("photos", taken);
  });
  auto runner = start("photos");
  ASSERT_TRUE(core::testing::WaitFor([&] { return !runner->getListenAddr().first.empty(); }));
  std::string bound = runner->getListenAddr().first;
  EXPECT_NE(bound, taken);
  EXPECT_EQ(stored("photos"), bound);
  runner->stop();
}

TEST_F(RunnerTest, RestartsAnEndedProcessUntilStopped) {
  returnAtOnce = true;
  auto runner = start("photos");
  ASSERT_TRUE(core::testing::WaitFor([&] { return FakeProcess::runs >= 2; })) << "restarted after the delay";
  runner->stop();  // most likely during the wait between two runs
  int runs = FakeProcess::runs;
  std::this_thread::sleep_for(env.restartDelay * 2);
  EXPECT_EQ(FakeProcess::runs, runs) << "a stopped runner binds nothing more";
  EXPECT_EQ(runner->getListenAddr().first, "");
  runner->stop();  // a second stop changes nothing
}

TEST_F(RunnerTest, StopEndsARunningProcessAndReleasesThePort) {
  auto runner = start("photos");
  ASSERT_TRUE(core::testing::WaitFor([&] { return FakeProcess::runs == 1; }));
  std::string addr = runner->getListenAddr().first;
  runner->stop();
  EXPECT_EQ(created, 1);
  // The port is free again: a new listener can take it.
  unsigned short port = static_cast<unsigned short>(std::stoi(addr.substr(addr.rfind(':') + 1)));
  ASSERT_TRUE(core::testing::WaitFor([&] {
    boost::system::error_code ec;
    tcp::acceptor probe(io.context());
    probe.open(tcp::v6(), ec);
    probe.bind({tcp::v6(), port}, ec);
    return !ec;
  }));
}

TEST(RunnerFolder, ChildFoldersStayInsideTheirParent) {
  asio::io_context ctx;
  RunnerEnv env;
  env.executor = ctx.get_executor();
  struct Case {
    std::string base, serve, folder;
  };
  // An empty base takes the serve path as it is. Otherwise the serve path is resolved as if the
  // base were the root: an absolute path is appended, and ".." can't climb above it, so
  // "../../etc" under "/data/p" gives "/data/p/etc".
  for (const Case& c : std::vector<Case>{
           {"", "/data/photos", "/data/photos"},
           {"/data/p", "sub", "/data/p/sub"},
           {"/data/p", "/data/q.example", "/data/p/data/q.example"},
           {"/data/p", "../../etc", "/data/p/etc"},
           {"/data/p", "..", "/data/p"},
       }) {
    serviceProcess runner(env, {}, c.base, c.serve);
    EXPECT_EQ(runner.folder(), c.folder) << c.base << " + " << c.serve;
  }
}

}  // namespace
}  // namespace service
