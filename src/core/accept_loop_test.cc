#include "core/accept_loop.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <chrono>
#include <string>
#include <vector>

#include "core/io_pool.h"
#include "core/log.h"
#include "core/task.h"
#include "testing/util.h"

namespace core {
namespace {

using namespace std::chrono_literals;
using tcp = asio::ip::tcp;
using testing::RunTask;
using testing::TempFile;
using ::testing::HasSubstr;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

asio::awaitable<void> sleepFor(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(kTuple);
}

// Waits (bounded) until cond holds, polling on the test's io_context.
asio::awaitable<bool> eventually(std::function<bool()> cond) {
  for (int i = 0; i < 500; ++i) {
    if (cond()) co_return true;
    co_await sleepFor(10ms);
  }
  co_return cond();
}

// Captures what the process logger writes for the scope.
class CapturedLog {
 public:
  CapturedLog() { Log().SetOutput(file_.fd()); }
  ~CapturedLog() { Log().SetOutput(2); }
  std::string Text() const { return file_.Contents(); }
  int Count(std::string_view what) const {
    std::string text = Text();
    int n = 0;
    for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
    return n;
  }

 private:
  TempFile file_;
};

// A connection the server holds until told to let go: it answers "hi" and waits for the
// client to close.
asio::awaitable<void> holdConn(tcp::socket socket) {
  co_await asio::async_write(socket, asio::buffer("hi", 2), kTuple);
  char c;
  co_await socket.async_read_some(asio::buffer(&c, 1), kTuple);
}

// What a client gets from the server: "hi" when served, "" when closed at once.
asio::awaitable<std::string> greeting(tcp::socket& client) {
  char buf[2];
  auto [ec, n] = co_await asio::async_read(client, asio::buffer(buf), kTuple);
  co_return std::string(buf, n);
}

TEST(AcceptLoopTest, CapClosesConnectionsOverItAndLogsTheFloodOnce) {
  CapturedLog log;
  RunTask([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    tcp::acceptor acceptor(ex, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    std::atomic<int> idle = 0;
    std::atomic<std::size_t> peak = 0;
    AcceptOptions options;
    options.name = "test";
    options.maxConnections = 2;
    options.onIdle = [&](std::size_t p) {
      ++idle;
      peak = p;
    };
    Spawn(ex, "accept", AcceptLoop(acceptor, holdConn, options));

    std::vector<tcp::socket> clients;
    for (int i = 0; i < 12; ++i) {
      clients.emplace_back(ex);
      co_await clients.back().async_connect(acceptor.local_endpoint(), asio::use_awaitable);
      std::string got = co_await greeting(clients.back());
      EXPECT_EQ(got, i < 2 ? "hi" : "") << "client " << i;
    }
    // Freeing both slots ends the flood; the next client is served.
    clients[0].close();
    clients[1].close();
    EXPECT_TRUE(co_await eventually([&] { return idle.load() == 1; }));
    EXPECT_EQ(peak.load(), 2u);
    tcp::socket late(ex);
    co_await late.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
    EXPECT_EQ(co_await greeting(late), "hi");
    // The connection tasks call onIdle, which refers to this frame: let them end first.
    late.close();
    EXPECT_TRUE(co_await eventually([&] { return idle.load() == 2; }));
    acceptor.close();
  });
  EXPECT_EQ(log.Count("test: too many connections, refusing new ones"), 1) << log.Text();
  EXPECT_EQ(log.Count("test: accepting connections again"), 1) << log.Text();
  EXPECT_THAT(log.Text(), HasSubstr("refused=10"));
}

// With connectionExecutor each connection runs on the executor it gives: here a pool of three
// single-threaded contexts, taken in turn, none of them the acceptor's.
TEST(AcceptLoopTest, ConnectionsRunOnTheExecutorsGiven) {
  IoPool pool(3);
  std::mutex mu;
  std::set<std::thread::id> threads;
  RunTask([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    tcp::acceptor acceptor(ex, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    AcceptOptions options;
    options.connectionExecutor = [&pool] { return pool.Next(); };
    auto serve = [&](tcp::socket socket) -> asio::awaitable<void> {
      {
        std::lock_guard lock(mu);
        threads.insert(std::this_thread::get_id());
      }
      co_await holdConn(std::move(socket));
    };
    Spawn(ex, "accept", AcceptLoop(acceptor, serve, options));
    std::vector<tcp::socket> clients;
    for (int i = 0; i < 6; ++i) {
      clients.emplace_back(ex);
      co_await clients.back().async_connect(acceptor.local_endpoint(), asio::use_awaitable);
      EXPECT_EQ(co_await greeting(clients.back()), "hi");
    }
    std::lock_guard lock(mu);
    EXPECT_EQ(threads.size(), 3u);
    EXPECT_FALSE(threads.contains(std::this_thread::get_id()));
    clients.clear();
    acceptor.close();
  });
  pool.Stop();
}

// Out of descriptors, the loop logs and pauses instead of spinning, and serves the waiting
// client once a descriptor is free again.
TEST(AcceptLoopTest, PausesOnDescriptorExhaustionAndRecovers) {
#ifdef __SANITIZE_ADDRESS__
  // The sanitizer runtime opens descriptors of its own (its memory checks use a pipe) and
  // misreports once there are none.
  GTEST_SKIP() << "needs free descriptors under the sanitizers";
#endif
  CapturedLog log;
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  RunTask([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    tcp::acceptor acceptor(ex, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    tcp::socket client(ex);
    client.open(tcp::v4());

    // Use up every descriptor under a low limit.
    rlimit low = old;
    low.rlim_cur = 256;
    EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<int> hogs;
    for (int fd; (fd = ::dup(0)) >= 0;) hogs.push_back(fd);

    Spawn(ex, "accept", AcceptLoop(acceptor, holdConn, AcceptOptions()));
    co_await client.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
    co_await sleepFor(300ms);
    int errors = log.Count("listener accept error");
    EXPECT_GE(errors, 1);
    EXPECT_LE(errors, 8) << "5+10+20+40+80+160 ms of pauses fit in 300 ms";
    EXPECT_THAT(log.Text(), HasSubstr("Too many open files"));

    for (int fd : hogs) ::close(fd);
    EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
    EXPECT_EQ(co_await greeting(client), "hi");
    acceptor.close();
  });
}

void failDeepInside() { throw std::runtime_error("boom"); }

asio::awaitable<void> failingTask() {
  co_await sleepFor(1ms);
  failDeepInside();
}

TEST(SpawnTest, EscapingExceptionIsLoggedWithStackAndTheProcessGoesOn) {
  CapturedLog log;
  RunTask([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    Spawn(ex, "doomed", failingTask());
    co_await eventually([&] { return log.Count("task failed") > 0; });
  });
  std::string text = log.Text();
  EXPECT_THAT(text, HasSubstr("msg=\"task failed\""));
  EXPECT_THAT(text, HasSubstr("task=doomed"));
  EXPECT_THAT(text, HasSubstr("error=boom"));
  EXPECT_THAT(text, HasSubstr("stack=\""));
}

}  // namespace
}  // namespace core
