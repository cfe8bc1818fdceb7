/*
 * Checks that a thread reuses its copy until a change is announced, that a failed load leaves
 * nothing behind, and that copies die with their owner. Source pairs a mutex-guarded string with a
 * load counter, so the tests can tell a cached read from a fresh one. A barrier keeps the write
 * apart from the reads.
 */
#include "core/thread_copies.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace core {
namespace {

// The value a writer changes and readers on many threads load.
struct Source {
  std::mutex mu;
  std::string value = "first";
  std::atomic<int> loads{0};
  ThreadCopies<std::string> copies;

  std::shared_ptr<const std::string> Get() {
    return copies.Get([this] {
      ++loads;
      std::lock_guard lock(mu);
      return value;
    });
  }
  void Set(std::string v) {
    {
      std::lock_guard lock(mu);
      value = std::move(v);
    }
    // Must follow the store: announced earlier, a reader could load the old value under the new
    // count and keep it.
    copies.Changed();
  }
};

TEST(ThreadCopies, EveryThreadSeesAChangeOnItsNextGet) {
  Source source;
  constexpr int kThreads = 8;
  // The extra place is the main thread's, which writes between the two meetings.
  std::barrier step(kThreads + 1);
  std::vector<std::string> before(kThreads), again(kThreads), after(kThreads);
  std::vector<std::jthread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      before[i] = *source.Get();
      again[i] = *source.Get();
      step.arrive_and_wait();  // the writer changes the value
      step.arrive_and_wait();
      after[i] = *source.Get();
    });
  }
  step.arrive_and_wait();
  EXPECT_EQ(source.loads, kThreads);  // one load per thread; its second Get used its copy
  source.Set("second");
  step.arrive_and_wait();
  // Joins the threads, so every after[i] is written before it is read.
  threads.clear();
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_EQ(before[i], "first");
    EXPECT_EQ(again[i], "first");
    EXPECT_EQ(after[i], "second");
  }
  // 8 first loads plus 8 after the change make 16.
  EXPECT_EQ(source.loads, 2 * kThreads);
}

TEST(ThreadCopies, AFailedLoadIsReturnedAndNotKept) {
  ThreadCopies<int> copies;
  bool failing = true;
  auto load = [&]() -> Result<int> {
    if (failing) return std::unexpected(ErrNotExist);
    return 7;
  };
  auto failed = copies.Get(load);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().Is(ErrNotExist));
  failing = false;
  auto loaded = copies.Get(load);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(**loaded, 7);
}

TEST(ThreadCopies, CopiesGoWithTheirOwner) {
  auto value = std::make_shared<int>(1);
  std::weak_ptr<int> watched = value;
  {
    ThreadCopies<std::shared_ptr<int>> copies;
    // The copy outlives this thread, since its slot belongs to copies.
    std::jthread([&] { (void)copies.Get([&] { return value; }); }).join();
    (void)copies.Get([&] { return value; });
    value.reset();
    EXPECT_FALSE(watched.expired());  // held by the two threads' copies
  }
  EXPECT_TRUE(watched.expired());
}

}  // namespace
}  // namespace core
