#include "sync/reload.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "testing/util.h"

namespace sync_engine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using core::testing::TempDir;
using core::testing::WaitFor;

constexpr auto kPeriod = 50ms;

// A monitor polling every kPeriod whose reloads are counted (and fail while `failing`).
struct Bench {
  Bench() {
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { ctx.run(); });
    monitor.run();
  }
  ~Bench() {
    monitor.stop();
    work.reset();
    for (auto& t : threads) t.join();
  }
  std::string folder(const std::string& name) const { return dir.path() + "/" + name; }
  void mark(const std::string& name) const { fs::create_directories(folder(name) + "/.stfolder"); }
  // Waits a few rounds, for what must not happen.
  static void rounds(int n = 4) { std::this_thread::sleep_for(kPeriod * n); }

  TempDir dir;
  boost::asio::io_context ctx;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work{
      ctx.get_executor()};
  std::vector<std::thread> threads;
  std::atomic<int> reloads{0};
  std::atomic<bool> failing{false};
  syncthingReloadMonitor monitor{ctx.get_executor(),
                                 [this]() -> core::Result<void> {
                                   ++reloads;
                                   if (failing) return core::Fail(core::ErrorKind::kUnavailable, "down");
                                   return {};
                                 },
                                 kPeriod};
};

TEST(SyncReloadTest, ReloadsOnceTheMarkerAppears) {
  Bench b;
  b.monitor.add(b.folder("a"));
  fs::create_directories(b.folder("a"));  // a folder without its marker is not ready
  Bench::rounds();
  EXPECT_EQ(b.reloads, 0);
  b.mark("a");
  ASSERT_TRUE(WaitFor([&] { return b.reloads == 1; }));
  Bench::rounds();
  EXPECT_EQ(b.reloads, 1);
}

TEST(SyncReloadTest, FoldersReadyTogetherCauseOneReload) {
  Bench b;
  b.monitor.add(b.folder("a"));
  b.monitor.add(b.folder("b"));
  b.monitor.add(b.folder("late"));
  b.mark("a");
  b.mark("b");
  ASSERT_TRUE(WaitFor([&] { return b.reloads >= 1; }));
  Bench::rounds();
  EXPECT_EQ(b.reloads, 1);
  // The poller keeps watching what is left.
  b.mark("late");
  ASSERT_TRUE(WaitFor([&] { return b.reloads == 2; }));
}

TEST(SyncReloadTest, ForgottenFoldersAreNotWatched) {
  Bench b;
  b.monitor.add(b.folder("a"));
  b.monitor.del(b.folder("a"));
  b.mark("a");
  Bench::rounds();
  EXPECT_EQ(b.reloads, 0);
}

TEST(SyncReloadTest, AFailedReloadIsTriedAgain) {
  Bench b;
  b.failing = true;
  b.monitor.add(b.folder("a"));
  b.mark("a");
  ASSERT_TRUE(WaitFor([&] { return b.reloads >= 2; }));
  b.failing = false;
  int settled = 0;
  ASSERT_TRUE(WaitFor([&] {
    settled = b.reloads;
    Bench::rounds(2);
    return b.reloads == settled;
  }));
}

TEST(SyncReloadTest, StopEndsThePollerAndWatchesNothingMore) {
  Bench b;
  b.monitor.add(b.folder("a"));
  b.monitor.stop();
  b.mark("a");
  b.monitor.add(b.folder("b"));
  b.mark("b");
  Bench::rounds();
  EXPECT_EQ(b.reloads, 0);
}

}  // namespace
}  // namespace sync_engine
