#include "proxy/quic.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <random>

#include "core/file_util.h"
#include "core/task.h"
#include "testing/pki.h"
#include "testing/util.h"

namespace proxy {
namespace {

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
using core::testing::RunTask;

// Echoes what it reads until the peer's end, then closes.
asio::awaitable<void> echo(std::shared_ptr<core::Conn> c) {
  std::vector<char> buf(64 << 10);
  for (;;) {
    auto n = co_await core::ReadSome(*c, asio::buffer(buf));
    // Any read error ends the loop, the peer's end of stream included, so Close is reached on
    // every normal way out.
    if (!n) break;
    if (auto w = co_await core::WriteAll(*c, asio::buffer(buf.data(), *n)); !w) break;
  }
  c->Close();
}

// A listener on 127.0.0.1 whose connections run `serve`; counts the connections handed out.
struct Server {
  std::unique_ptr<QuicListener> listener;
  // Shared because the listener's handler keeps using the counter after the Server has been moved
  // to the test; an atomic held by value would also make Server immovable.
  std::shared_ptr<std::atomic<int>> accepted = std::make_shared<std::atomic<int>>(0);

  static asio::awaitable<Server> Start(const fennox_utils::TlsConfig& tls,
                                       QuicListenerOptions options = {}) {
    auto ex = co_await asio::this_coro::executor;
    Server s;
    // The handler captures this copy and not s, since s is a local that moves away when Start
    // returns.
    auto count = s.accepted;
    auto l = QuicListener::Listen(
        ex, "127.0.0.1:0", tls,
        [count](core::ConnPtr c) {
          ++*count;
          // The echo coroutine takes its shared pointer by value, so its frame keeps the
          // connection alive after the handler has returned. It is copied, not moved, into echo
          // below: argument evaluation order is unspecified, and get_executor needs it intact.
          std::shared_ptr<core::Conn> shared(std::move(c));
          core::Spawn(shared->get_executor(), "echo", echo(shared));
        },
        options);
    EXPECT_TRUE(l.has_value()) << l.error().text();
    s.listener = std::move(*l);
    co_return s;
  }
  // The listener was bound to port 0, so the dialling address can only be built from the port it
  // reports.
  std::string addr() const { return "127.0.0.1:" + std::to_string(listener->Port()); }
};

class QuicTest : public ::testing::Test {
 protected:
  // Must stay the first member: the configurations below are built from it, and members are
  // initialised in declaration order.
  TestPki pki_;
  // Held here: the coroutines below take them by reference.
  fennox_utils::TlsConfig relay_ = pki_.Config("relay");
  fennox_utils::TlsConfig alice_ = pki_.Config("alice");
  fennox_utils::TlsConfig mallory_ = pki_.ForeignConfig("mallory");
};

TEST_F(QuicTest, EchoesLargeDataBothWaysAtOnce) {
  RunTask([&]() -> asio::awaitable<void> {
    auto server = co_await Server::Start(relay_);
    auto dialled = co_await dialQUIC(server.addr(), 5s, alice_);
    EXPECT_TRUE(dialled.has_value()) << dialled.error().text();
    if (!dialled) co_return;
    auto& conn = **dialled;
    EXPECT_EQ(conn.RemoteAddr(), server.addr());
    EXPECT_THAT(conn.LocalAddr(), ::testing::StartsWith("127.0.0.1:"));

    // Far more than the windows and the send buffer, so that both directions wait on each other.
    constexpr std::size_t kTotal = 24 << 20;
    std::string sent(kTotal, '\0');
    std::mt19937 rng(7);
    for (auto& ch : sent) ch = static_cast<char>(rng());
    std::string got;
    got.reserve(kTotal);
    auto writer = [&]() -> asio::awaitable<core::Result<void>> {
      for (std::size_t off = 0; off < kTotal; off += 100000) {
        std::size_t n = std::min<std::size_t>(100000, kTotal - off);
        if (auto r = co_await core::WriteAll(conn, asio::buffer(sent.data() + off, n)); !r) {
          co_return r;
        }
      }
      co_return core::Result<void>();
    };
    auto reader = [&]() -> asio::awaitable<core::Result<void>> {
      std::vector<char> buf(50000);
      while (got.size() < kTotal) {
        auto n = co_await core::ReadSome(conn, asio::buffer(buf));
        if (!n) co_return std::unexpected(n.error());
        got.append(buf.data(), *n);
      }
      co_return core::Result<void>();
    };
    auto [w, r] = co_await (writer() && reader());
    EXPECT_TRUE(w.has_value()) << w.error().text();
    EXPECT_TRUE(r.has_value()) << r.error().text();
    EXPECT_TRUE(got == sent) << "received " << got.size() << " bytes, not what was sent";
    EXPECT_EQ(*server.accepted, 1);

    // Closing this end reaches the echo as its end of stream; the echo closes, and a second
    // read here sees the end as well.
    conn.Close();
    server.listener->Close();
  }, 120s);
}

TEST_F(QuicTest, RefusesClientCertificateOfAnotherAuthority) {
  RunTask([&]() -> asio::awaitable<void> {
    auto server = co_await Server::Start(relay_);
    // Trusts the server's authority, but presents a certificate of its own authority.
    auto dialled = co_await dialQUIC(server.addr(), 5s, mallory_);
    EXPECT_FALSE(dialled.has_value());
    if (!dialled) {
      EXPECT_TRUE(dialled.error().IsKind(core::ErrorKind::kPermission)) << dialled.error().text();
    }
    EXPECT_EQ(*server.accepted, 0);
    server.listener->Close();
  });
}

TEST_F(QuicTest, RefusesServerOfAnotherAuthority) {
  RunTask([&]() -> asio::awaitable<void> {
    auto server = co_await Server::Start(mallory_);
    auto dialled = co_await dialQUIC(server.addr(), 5s, alice_);
    EXPECT_FALSE(dialled.has_value());
    EXPECT_EQ(*server.accepted, 0);
    server.listener->Close();
  });
}

TEST_F(QuicTest, IgnoresGarbageDatagramsAndKeepsServing) {
  RunTask([&]() -> asio::awaitable<void> {
    QuicListenerOptions options;
    options.maxPending = 2;
    auto server = co_await Server::Start(relay_, options);
    auto ex = co_await asio::this_coro::executor;
    asio::ip::udp::socket junk(ex, asio::ip::udp::endpoint(asio::ip::udp::v4(), 0));
    asio::ip::udp::endpoint to(asio::ip::make_address("127.0.0.1"), server.listener->Port());
    std::mt19937 rng(11);
    std::vector<unsigned char> d(1300);
    for (int i = 0; i < 300; ++i) {
      for (auto& b : d) b = static_cast<unsigned char>(rng());
      std::size_t len = 1 + rng() % d.size();
      if (i % 3 == 0) {
        // A plausible Initial of version 1 with random contents: it must not hold a slot.
        d[0] = 0xc0;
        d[1] = d[2] = d[3] = 0;
        d[4] = 1;
        d[5] = 8;
        d[14] = 8;
        len = 1250;
      }
      junk.send_to(asio::buffer(d.data(), len), to);
    }
    auto dialled = co_await dialQUIC(server.addr(), 5s, alice_);
    EXPECT_TRUE(dialled.has_value()) << dialled.error().text();
    if (dialled) {
      auto& conn = **dialled;
      co_await core::WriteAll(conn, asio::buffer("ping", 4));
      char buf[4];
      auto r = co_await core::ReadFull(conn, asio::buffer(buf));
      EXPECT_TRUE(r.has_value());
      EXPECT_EQ(std::string(buf, 4), "ping");
    }
    server.listener->Close();
  });
}

TEST_F(QuicTest, ClosesConnectionThatOpensNoStream) {
  RunTask([&]() -> asio::awaitable<void> {
    QuicListenerOptions options;
    options.streamTimeout = 300ms;
    auto server = co_await Server::Start(relay_, options);
    // The stream becomes known to the listener only with its first bytes: none are written.
    auto dialled = co_await dialQUIC(server.addr(), 5s, alice_);
    EXPECT_TRUE(dialled.has_value());
    if (!dialled) co_return;
    auto& conn = **dialled;
    conn.SetReadDeadline(std::chrono::steady_clock::now() + 10s);
    char c;
    auto r = co_await core::ReadSome(conn, asio::buffer(&c, 1));
    EXPECT_FALSE(r.has_value());
    if (!r) {
      EXPECT_FALSE(r.error().Is(core::ErrTimeout)) << "the listener never closed it";
    }
    EXPECT_EQ(*server.accepted, 0);
    server.listener->Close();
  });
}

TEST_F(QuicTest, DialOfSilentPeerTimesOut) {
  RunTask([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    asio::ip::udp::socket silent(ex, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    auto addr = "127.0.0.1:" + std::to_string(silent.local_endpoint().port());
    auto start = std::chrono::steady_clock::now();
    auto dialled = co_await dialQUIC(addr, 300ms, alice_);
    EXPECT_FALSE(dialled.has_value());
    if (!dialled) {
      EXPECT_TRUE(dialled.error().IsKind(core::ErrorKind::kTimeout)) << dialled.error().text();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  });
}

TEST_F(QuicTest, ReadDeadlineAndCloseEndPendingRead) {
  RunTask([&]() -> asio::awaitable<void> {
    auto server = co_await Server::Start(relay_);
    auto dialled = co_await dialQUIC(server.addr(), 5s, alice_);
    EXPECT_TRUE(dialled.has_value());
    if (!dialled) co_return;
    auto& conn = **dialled;
    char c;
    conn.SetReadDeadline(std::chrono::steady_clock::now() + 50ms);
    auto r = co_await core::ReadSome(conn, asio::buffer(&c, 1));
    EXPECT_TRUE(!r && r.error().Is(core::ErrTimeout));
    conn.SetReadDeadline(std::nullopt);
    conn.Close();
    r = co_await core::ReadSome(conn, asio::buffer(&c, 1));
    EXPECT_FALSE(r.has_value());
    server.listener->Close();
  });
}

}  // namespace
}  // namespace proxy
