#include "core/tcp_conn.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <fcntl.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <thread>

#include "core/conn.h"
#include "testing/util.h"

namespace core {
namespace {

using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using testing::ConnPair;
using testing::LoopbackPair;
using testing::RunTask;

std::string Pattern(std::size_t size) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return out;
}

asio::awaitable<void> Sleep(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

// Copies everything the conn reads back to it, until the stream ends with an error.
asio::awaitable<Result<void>> Echo(Conn& conn) {
  std::vector<char> buf(16 * 1024);
  for (;;) {
    auto n = co_await ReadSome(conn, asio::buffer(buf));
    if (!n) co_return std::unexpected(n.error());
    if (auto w = co_await WriteAll(conn, asio::buffer(buf.data(), *n)); !w) co_return w;
  }
}

TEST(TcpConnTest, EchoesLargePayloadWithConcurrentReadAndWrite) {
  const std::string payload = Pattern(4 << 20);
  auto [received, serverEnd] =
      RunTask([&]() -> asio::awaitable<std::pair<std::string, Result<void>>> {
    ConnPair p = co_await LoopbackPair();
    std::string got(payload.size(), '\0');
    auto client = [&]() -> asio::awaitable<void> {
      auto [w, r] = co_await (WriteAll(*p.client, asio::buffer(payload)) &&
                              ReadFull(*p.client, asio::buffer(got)));
      EXPECT_TRUE(w.has_value());
      EXPECT_TRUE(r.has_value());
      p.client->Close();
    };
    auto end = co_await (Echo(*p.server) && client());
    co_return std::pair{got, end};
  });
  EXPECT_TRUE(received == payload);
  ASSERT_FALSE(serverEnd.has_value());
  EXPECT_TRUE(serverEnd.error().Is(ErrEOF)) << serverEnd.error().text();
}

TEST(TcpConnTest, EndOfStream) {
  RunTask([]() -> asio::awaitable<void> {
    ConnPair p = co_await LoopbackPair();
    EXPECT_TRUE(co_await WriteAll(*p.server, asio::buffer(std::string_view("abc"))));
    p.server->Close();

    char buf[4];
    auto full = co_await ReadFull(*p.client, asio::buffer(buf, 4));
    EXPECT_TRUE(!full && full.error().Is(ErrUnexpectedEOF));
    for (int i = 0; i < 2; ++i) {
      auto n = co_await ReadSome(*p.client, asio::buffer(buf));
      EXPECT_TRUE(!n && n.error().Is(ErrEOF));
    }
    auto none = co_await ReadFull(*p.client, asio::buffer(buf, 1));
    EXPECT_TRUE(!none && none.error().Is(ErrEOF));
  });
}

// A read that leaves the socket empty makes the next one wait for epoll's report instead of
// trying the socket at once. No arrival may be missed: bytes sent after such a read, and an end
// of stream that came with the last bytes (one report for both, taken while a read waited).
TEST(TcpConnTest, ReadsAfterEmptyingReadMissNoArrival) {
  RunTask([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    asio::ip::tcp::acceptor acceptor(ex, {asio::ip::address_v4::loopback(), 0});
    asio::ip::tcp::socket peer(ex);
    peer.connect(acceptor.local_endpoint());
    TcpConn conn(acceptor.accept());
    std::string got;
    auto reader = [&]() -> asio::awaitable<Result<void>> {
      char buf[64];
      for (;;) {
        auto n = co_await ReadSome(conn, asio::buffer(buf));
        if (!n) co_return std::unexpected(n.error());
        got.append(buf, *n);
      }
    };
    // Blocking sends: this thread polls again only after each step is complete.
    auto sender = [&]() -> asio::awaitable<void> {
      co_await Sleep(10ms);
      asio::write(peer, asio::buffer(std::string_view("abc")));
      while (got.size() < 3) co_await Sleep(1ms);
      co_await Sleep(10ms);
      asio::write(peer, asio::buffer(std::string_view("de")));
      peer.shutdown(asio::ip::tcp::socket::shutdown_send);
    };
    auto end = co_await (reader() && sender());
    EXPECT_EQ(got, "abcde");
    EXPECT_TRUE(!end && end.error().Is(ErrEOF));
  }, 10s);
}

// Several buffers (some empty) go out as one gathered sequence, in order; a file range goes out
// with sendfile; a range past the end of the file sends what there is and fails.
TEST(TcpConnTest, GatheredWriteAndFileSend) {
  const std::string content = Pattern(300000);
  testing::TempDir dir;
  std::string path = dir.path() + "/f";
  {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    std::fwrite(content.data(), 1, content.size(), f);
    std::fclose(f);
  }
  RunTask([&]() -> asio::awaitable<void> {
    ConnPair p = co_await LoopbackPair();
    ConstBuffers parts;
    parts.Add(asio::buffer("head|", 5));
    parts.Add(asio::const_buffer());
    parts.Add(asio::buffer(content.data(), 100000));
    EXPECT_TRUE((co_await WriteAll(*p.server, parts)).has_value());

    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_TRUE(p.server->SendsFiles());
    EXPECT_TRUE((co_await SendFileAll(*p.server, fd, 1000, 250000)).has_value());
    auto past = co_await SendFileAll(*p.server, fd, content.size() - 5, 10);
    EXPECT_TRUE(!past && past.error().Is(ErrUnexpectedEOF));
    std::string got(5 + 100000 + 250000 + 5, '\0');
    EXPECT_TRUE((co_await ReadFull(*p.client, asio::buffer(got))).has_value());
    EXPECT_TRUE(got == "head|" + content.substr(0, 100000) + content.substr(1000, 250000) +
                       content.substr(content.size() - 5));
    ::close(fd);
  });
}

// TryWriteSome writes what the socket takes without waiting: all of a short answer, then
// would_block once the socket's buffer is full; the peer receives everything in order, and after
// Close it fails at once.
TEST(TcpConnTest, TryWriteSomeNeverWaits) {
  const std::string big = Pattern(32 << 20);  // more than the socket buffers hold
  RunTask([&]() -> asio::awaitable<void> {
    ConnPair p = co_await LoopbackPair();
    auto& tcp = dynamic_cast<TcpConn&>(*p.server);
    boost::system::error_code ec;
    ConstBuffers pieces;
    pieces.Add(asio::buffer("he", 2));
    pieces.Add(asio::buffer("llo|", 4));
    EXPECT_EQ(tcp.TryWriteSome(pieces, ec), 6u);
    EXPECT_FALSE(ec);
    ConstBuffers rest(asio::buffer(big));
    while (!ec) rest.Consume(tcp.TryWriteSome(rest, ec));
    EXPECT_EQ(ec, asio::error::would_block);
    std::size_t written = big.size() - rest.Bytes();
    EXPECT_GT(written, 0u);
    EXPECT_LT(written, big.size());

    std::string got(6 + written, '\0');
    EXPECT_TRUE(co_await ReadFull(*p.client, asio::buffer(got)));
    EXPECT_TRUE(got == "hello|" + big.substr(0, written));
    p.server->Close();
    EXPECT_EQ(tcp.TryWriteSome(pieces, ec), 0u);
    EXPECT_EQ(ec, asio::error::bad_descriptor);
  });
}

// A read timing out must leave the conn usable: a concurrent write carries on, later reads
// work, and Close still ends the stream for the peer.
TEST(TcpConnTest, ReadDeadlineEndsOnlyThePendingRead) {
  const std::string big = Pattern(32 << 20);  // more than the socket buffers hold
  RunTask([&]() -> asio::awaitable<void> {
    ConnPair p = co_await LoopbackPair();
    char buf[8];
    p.client->SetReadDeadline(std::chrono::steady_clock::now() + 100ms);
    std::string copy(big.size(), '\0');
    auto reader = [&]() -> asio::awaitable<void> {
      auto n = co_await ReadSome(*p.client, asio::buffer(buf));
      EXPECT_TRUE(!n && n.error().Is(ErrTimeout));
      // Only now does the peer drain the write that has been blocked meanwhile.
      EXPECT_TRUE(co_await ReadFull(*p.server, asio::buffer(copy)));
    };
    auto w = co_await (WriteAll(*p.client, asio::buffer(big)) && reader());
    EXPECT_TRUE(w.has_value()) << (w ? "" : w.error().text());
    EXPECT_TRUE(copy == big);

    // A deadline already passed fails at once; clearing it makes reads wait for data again.
    p.client->SetReadDeadline(std::chrono::steady_clock::now() - 1s);
    auto late = co_await ReadSome(*p.client, asio::buffer(buf));
    EXPECT_TRUE(!late && late.error().Is(ErrTimeout));
    p.client->SetReadDeadline(std::nullopt);
    EXPECT_TRUE(co_await WriteAll(*p.server, asio::buffer(std::string_view("x"))));
    auto n = co_await ReadSome(*p.client, asio::buffer(buf));
    EXPECT_EQ(n.value_or(0), 1u);

    p.client->Close();
    p.client->Close();
    auto after = co_await ReadSome(*p.client, asio::buffer(buf));
    EXPECT_TRUE(!after && after.error().Is(ErrClosed));
    auto peer = co_await ReadSome(*p.server, asio::buffer(buf));
    EXPECT_TRUE(!peer && peer.error().Is(ErrEOF));
  });
}

TEST(TcpConnTest, WriteDeadlineTimesOut) {
  const std::string big = Pattern(32 << 20);
  RunTask([&]() -> asio::awaitable<void> {
    ConnPair p = co_await LoopbackPair();
    p.client->SetWriteDeadline(std::chrono::steady_clock::now() + 100ms);
    auto w = co_await WriteAll(*p.client, asio::buffer(big));
    EXPECT_TRUE(!w && w.error().Is(ErrTimeout));
  });
}

// Cancelling the awaiting coroutine (here by losing a race against a timer) ends the read
// whether or not a deadline is armed, and the conn reads on afterwards.
TEST(TcpConnTest, CallerCancellationEndsPendingRead) {
  for (bool withDeadline : {false, true}) {
    SCOPED_TRACE(withDeadline ? "with deadline" : "without deadline");
    RunTask([&]() -> asio::awaitable<void> {
      ConnPair p = co_await LoopbackPair();
      if (withDeadline) p.client->SetReadDeadline(std::chrono::steady_clock::now() + 1h);
      char buf[8];
      auto raced = co_await (ReadSome(*p.client, asio::buffer(buf)) || Sleep(20ms));
      EXPECT_EQ(raced.index(), 1u);
      EXPECT_TRUE(co_await WriteAll(*p.server, asio::buffer(std::string_view("yz"))));
      char two[2];
      EXPECT_TRUE(co_await ReadFull(*p.client, asio::buffer(two)));
      EXPECT_EQ(std::string_view(two, 2), "yz");
    });
  }
}

TEST(TcpConnTest, CloseFromAnotherThreadEndsPendingRead) {
  asio::io_context ctx;
  ConnPair p;
  std::atomic<bool> reading = false;
  auto result = asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<Result<std::size_t>> {
        p = co_await LoopbackPair();
        p.client->SetReadDeadline(std::chrono::steady_clock::now() + 1h);
        reading = true;
        char buf[8];
        co_return co_await ReadSome(*p.client, asio::buffer(buf));
      },
      asio::use_future);
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!reading && std::chrono::steady_clock::now() < deadline) ctx.run_one_for(100ms);
  ASSERT_TRUE(reading);
  ctx.poll();  // the read is now pending
  ASSERT_NE(result.wait_for(0s), std::future_status::ready);

  std::thread closer([&] { p.client->Close(); });
  closer.join();
  while (result.wait_for(0s) != std::future_status::ready &&
         std::chrono::steady_clock::now() < deadline) {
    ctx.run_one_for(100ms);
  }
  ASSERT_EQ(result.wait_for(0s), std::future_status::ready);
  auto n = result.get();
  ASSERT_FALSE(n.has_value());
  EXPECT_TRUE(n.error().Is(ErrClosed)) << n.error().text();
}

TEST(TcpConnTest, Addresses) {
  std::vector<asio::ip::address> hosts = {asio::ip::address_v4::loopback()};
  {
    asio::io_context probe;
    asio::ip::tcp::acceptor v6(probe);
    boost::system::error_code ec;
    v6.open(asio::ip::tcp::v6(), ec);
    if (!ec) v6.bind({asio::ip::address_v6::loopback(), 0}, ec);
    if (!ec) hosts.push_back(asio::ip::address_v6::loopback());
  }
  for (const auto& host : hosts) {
    auto [clientLocal, clientRemote, serverLocal, serverRemote] =
        RunTask([&]() -> asio::awaitable<std::array<std::string, 4>> {
          ConnPair p = co_await LoopbackPair(host);
          co_return std::array{p.client->LocalAddr(), p.client->RemoteAddr(),
                               p.server->LocalAddr(), p.server->RemoteAddr()};
        });
    std::string prefix = host.is_v4() ? "127.0.0.1:" : "[::1]:";
    EXPECT_EQ(clientRemote.rfind(prefix, 0), 0u) << clientRemote;
    EXPECT_EQ(clientLocal.rfind(prefix, 0), 0u) << clientLocal;
    EXPECT_EQ(clientLocal, serverRemote);
    EXPECT_EQ(clientRemote, serverLocal);
  }
}

TEST(TcpConnTest, EndpointText) {
  struct Case {
    const char* address;
    unsigned short port;
    const char* want;
  } cases[] = {
      {"127.0.0.1", 8080, "127.0.0.1:8080"},
      {"::1", 80, "[::1]:80"},
      {"::ffff:192.168.1.9", 443, "192.168.1.9:443"},
      {"fe80::1", 0, "[fe80::1]:0"},
  };
  for (const auto& c : cases) {
    asio::ip::tcp::endpoint ep(asio::ip::make_address(c.address), c.port);
    EXPECT_EQ(EndpointText(ep), c.want) << c.address;
  }
}

}  // namespace
}  // namespace core
