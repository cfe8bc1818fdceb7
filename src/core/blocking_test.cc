#include "core/blocking.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

namespace core {
namespace {

namespace asio = boost::asio;

// Runs body as a coroutine on a strand of a one-thread context until it ends.
template <typename Body>
void runOnStrand(Body body) {
  asio::io_context ctx;
  auto strand = asio::make_strand(ctx);
  std::exception_ptr failed;
  asio::co_spawn(strand, body(strand), [&](std::exception_ptr e) { failed = e; });
  ctx.run();
  if (failed) std::rethrow_exception(failed);
}

TEST(RunBlockingTest, ResultsExceptionsAndTheCallersExecutor) {
  runOnStrand([](auto strand) -> asio::awaitable<void> {
    auto caller = std::this_thread::get_id();
    std::thread::id worker;
    // An owning capture and a move-only result, both of which a double destruction would break.
    auto big = std::make_shared<std::string>(1000, 'x');
    auto moved = co_await RunBlocking([big, &worker] {
      worker = std::this_thread::get_id();
      return std::make_unique<std::string>(*big + "!");
    });
    EXPECT_EQ(moved->size(), 1001u);
    EXPECT_NE(worker, caller);
    EXPECT_TRUE(strand.running_in_this_thread());

    int calls = 0;
    co_await RunBlocking([&calls] { ++calls; });
    EXPECT_EQ(calls, 1);

    EXPECT_THROW(co_await RunBlocking([]() -> int { throw std::runtime_error("boom"); }),
                 std::runtime_error);
    EXPECT_TRUE(strand.running_in_this_thread());
  });
}

}  // namespace
}  // namespace core
