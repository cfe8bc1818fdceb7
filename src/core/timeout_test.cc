#include "core/timeout.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <future>
#include <vector>

#include "testing/util.h"

namespace core {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Waits `d` (or until cancelled) and returns `value`.
asio::awaitable<int> after(std::chrono::microseconds d, int value) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return value;
}

asio::awaitable<Result<int>> resultAfter(std::chrono::microseconds d, int value) {
  auto waited = after(d, value);
  co_return co_await std::move(waited);
}

// The value of a deadline-bound wait, 2 when the deadline passed first.
asio::awaitable<int> valueOf(asio::awaitable<Result<int>> limited) {
  auto r = co_await std::move(limited);
  co_return r ? *r : 2;
}

// One race with a deadline nested in its first side, the durations chosen so that each side
// wins some of the time. Returns which side won (0, 1) or 2 when the nested deadline passed.
asio::awaitable<int> race(int i) {
  auto inner = WithTimeout(resultAfter(std::chrono::microseconds(i % 7 * 20), 0),
                           std::chrono::microseconds(i % 5 * 20));
  auto raced = FirstOf(valueOf(std::move(inner)), after(std::chrono::microseconds(i % 3 * 30), 1));
  auto outcome = co_await std::move(raced);
  co_return outcome.index() == 0 ? std::get<0>(outcome) : std::get<1>(outcome);
}

// Thousands of races on a pool of threads, started from the pool's bare executor and from a
// strand: each ends with one side's outcome, and the loser's cancellation never touches freed
// memory (the sanitizer build checks that; on a pool an unserialized race did).
TEST(FirstOfTest, RacesOnAPoolOfThreadsEndWithOneOutcome) {
  testing::IoThreads io(4);
  constexpr int kRaces = 3000;
  std::vector<std::future<int>> outcomes;
  auto strand = asio::make_strand(io.executor());
  for (int i = 0; i < kRaces; ++i) {
    if (i % 2 == 0) {
      outcomes.push_back(asio::co_spawn(io.executor(), race(i), asio::use_future));
    } else {
      outcomes.push_back(asio::co_spawn(strand, race(i), asio::use_future));
    }
  }
  std::array<int, 3> seen{};
  for (auto& f : outcomes) {
    int outcome = f.get();
    ASSERT_GE(outcome, 0);
    ASSERT_LE(outcome, 2);
    ++seen[outcome];
  }
  EXPECT_EQ(seen[0] + seen[1] + seen[2], kRaces);
  io.Finish();
}

// The caller's executor comes back after a race that moved to a strand of its own.
TEST(FirstOfTest, TheCallerResumesOnItsOwnExecutor) {
  testing::IoThreads io(2);
  auto strand = asio::make_strand(io.executor());
  auto done = asio::co_spawn(strand, [&]() -> asio::awaitable<bool> {
    auto raced = FirstOf(after(0us, 0), after(1s, 1));
    auto outcome = co_await std::move(raced);
    co_return outcome.index() == 0 && strand.running_in_this_thread();
  }, asio::use_future);
  EXPECT_TRUE(done.get());
  auto timedOut = asio::co_spawn(io.executor(), [&]() -> asio::awaitable<bool> {
    auto limited = WithTimeout(resultAfter(10s, 0), 1ms);
    auto r = co_await std::move(limited);
    co_return !r && r.error().Is(ErrTimeout);
  }, asio::use_future);
  EXPECT_TRUE(timedOut.get());
  io.Finish();
}

}  // namespace
}  // namespace core
