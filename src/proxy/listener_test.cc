#include "proxy/listener.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "proxy/msg.h"
#include "testing/pki.h"
#include "testing/util.h"

namespace proxy {
namespace {

using namespace std::chrono_literals;
using core::testing::RunTask;

class ListenerTest : public ::testing::Test {
 protected:
  // Declared first because the two configurations below are made from it during construction.
  TestPki pki_;
  fennox_utils::TlsConfig relay_ = pki_.Config("relay");
  fennox_utils::TlsConfig alice_ = pki_.Config("alice");
};

// Sessions over both transports reach one handler, told apart by the network name.
TEST_F(ListenerTest, ServesSessionsOverBothTransportsOnOnePort) {
  RunTask([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // Shared pointers, since the handler's tasks run apart from this body and hold these through
    // their copies in the lambda.
    auto seen = std::make_shared<std::vector<std::string>>();
    auto ended = std::make_shared<int>(0);
    auto listener = NewListener(ex, "127.0.0.1:0", relay_,
                                [seen, ended](std::string network, core::ConnPtr conn) -> asio::awaitable<void> {
                                  seen->push_back(network);
                                  // Counts a handler as ended on whichever path it leaves, the
                                  // early co_returns included. Being declared before the session,
                                  // it is destroyed after it, so the count rises only once the
                                  // session object is released.
                                  struct Count {
                                    std::shared_ptr<int> n;
                                    ~Count() { ++*n; }
                                  } count{ended};
                                  auto session = Server(std::move(conn));
                                  auto stream = co_await session->AcceptStream();
                                  if (!stream) co_return;
                                  auto msg = co_await ReadMsg(**stream, ioTimeout);
                                  if (!msg) co_return;
                                  co_await WriteMsg(**stream, *msg, ioTimeout);
                                  // Keeps the handler, and the session it owns, in place until the
                                  // session is done instead of returning right after the echo is
                                  // written.
                                  co_await session->Done();
                                });
    EXPECT_TRUE(listener.has_value()) << listener.error().text();
    if (!listener) co_return;
    RawAddr bound = (*listener)->Addr();
    EXPECT_EQ(bound.Network(), "network");
    EXPECT_THAT(bound.String(), ::testing::StartsWith("127.0.0.1:"));
    // Port 0 was asked for, so the address must show the port really bound; the dials below depend
    // on it.
    EXPECT_NE(bound.String(), "127.0.0.1:0");
    auto ctx = NewClientTlsContext(alice_);
    // These are dial names: "udp" here reaches the handler as "quic".
    for (std::string network : {"tcp", "udp"}) {
      RawAddr target{network, bound.String()};
      auto session = co_await DialSession(target, 5s, *ctx);
      EXPECT_TRUE(session.has_value()) << network << ": " << session.error().text();
      if (!session) continue;
      auto stream = co_await (*session)->OpenStream();
      // The payload carries the network name, so the echo also shows that the reply belongs to
      // this round's connection.
      Message hello = StartProxy{network};
      EXPECT_TRUE(co_await WriteMsg(**stream, hello, ioTimeout));
      auto back = co_await ReadMsg(**stream, ioTimeout);
      EXPECT_TRUE(back && std::get<StartProxy>(*back).TargetAddr == network);
      (*session)->Close();
    }
    // The order is fixed, because the second dial starts only after the first round has finished.
    EXPECT_THAT(*seen, ::testing::ElementsAre("tcp", "quic"));
    // The served sessions end with the dialled ones.
    for (auto end = std::chrono::steady_clock::now() + 10s;
         *ended < 2 && std::chrono::steady_clock::now() < end;) {
      // Waiting on a timer suspends this coroutine, which lets the handlers run on the executor; a
      // blocking sleep would hold them up. The loop checks every 10 ms and gives up after 10 s.
      asio::steady_timer t(ex, 10ms);
      co_await t.async_wait(asio::use_awaitable);
    }
    EXPECT_EQ(*ended, 2);
    (*listener)->Close();
  });
}

TEST_F(ListenerTest, FixedPortTakenForUdpFailsAtOnce) {
  RunTask([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // A UDP port whose TCP twin is free, so that the TCP listen succeeds and the UDP one is what
    // fails: the tests run in parallel, and another may hold the TCP port of a random UDP one.
    auto loopback = asio::ip::make_address("127.0.0.1");
    // Lives outside the loop so that the UDP port stays occupied while NewListener runs.
    asio::ip::udp::socket taken(ex);
    std::string addr;
    for (int attempt = 0; attempt < 20 && addr.empty(); ++attempt) {
      asio::ip::udp::socket udp(ex, asio::ip::udp::endpoint(loopback, 0));
      unsigned short port = udp.local_endpoint().port();
      boost::system::error_code ec;
      // Binding is enough to learn whether the TCP port is free. The probe closes at the end of
      // the pass, which frees the port again for NewListener.
      asio::ip::tcp::acceptor probe(ex);
      probe.open(asio::ip::tcp::v4(), ec);
      if (!ec) probe.bind(asio::ip::tcp::endpoint(loopback, port), ec);
      // Leaving the pass destroys `udp` too, so a rejected port is not kept.
      if (ec) continue;
      // The move carries the bound socket over without a moment in which the port is free.
      taken = std::move(udp);
      addr = "127.0.0.1:" + std::to_string(port);
    }
    EXPECT_FALSE(addr.empty());
    auto listener = NewListener(ex, addr, relay_, [](std::string, core::ConnPtr) -> asio::awaitable<void> {
      co_return;
    });
    EXPECT_FALSE(listener.has_value());
    if (!listener) {
      // Tells the UDP failure from a TCP one, whose text begins with "listen tcp".
      EXPECT_THAT(listener.error().text(), ::testing::HasSubstr("listen udp"));
    }
    co_return;
  });
}

}  // namespace
}  // namespace proxy
