#include "relay/relay.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>

#include "core/task.h"
#include "core/tcp_conn.h"
#include "proxy/dial.h"
#include "proxy/msg.h"
#include "testing/pki.h"
#include "testing/util.h"

namespace relay {
namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;
using core::testing::RunTask;

// A loopback TCP server that runs `serve` on every connection; for the services behind clients.
struct LocalServer {
  // Shared between this struct and the accept loop. Closing it makes the pending accept fail,
  // which is how a test ends the loop.
  std::shared_ptr<tcp::acceptor> acceptor;
  // Port 0 was asked for, so the real port is read back from the socket. Call this before the
  // acceptor is closed, because local_endpoint() throws on a closed one.
  std::string addr() const { return "127.0.0.1:" + std::to_string(acceptor->local_endpoint().port()); }

  static asio::awaitable<LocalServer> Start(
      std::function<asio::awaitable<void>(std::shared_ptr<core::Conn>)> serve) {
    auto ex = co_await asio::this_coro::executor;
    LocalServer s{std::make_shared<tcp::acceptor>(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0))};
    // The lambda captures nothing and takes what it needs as parameters. Parameters are copied
    // into the coroutine frame, whereas captures would live in the temporary closure and be gone
    // while the loop still runs.
    core::Spawn(ex, "local server", [](std::shared_ptr<tcp::acceptor> a, auto serve) -> asio::awaitable<void> {
      for (;;) {
        auto [ec, socket] = co_await a->async_accept(asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        std::shared_ptr<core::Conn> c(core::NewTcpConn(std::move(socket)));
        // Each connection gets its own coroutine, so a slow one does not keep the loop from
        // accepting the next.
        core::Spawn(c->get_executor(), "local conn", serve(c));
      }
    }(s.acceptor, serve));
    co_return s;
  }
};

// Sends back whatever arrives, in pieces of at most 32 KiB, until a read or write fails. The end
// of the peer's stream counts as a failed read.
asio::awaitable<void> echo(std::shared_ptr<core::Conn> c) {
  std::vector<char> buf(32 << 10);
  for (;;) {
    auto n = co_await core::ReadSome(*c, asio::buffer(buf));
    if (!n) break;
    if (!co_await core::WriteAll(*c, asio::buffer(buf.data(), *n))) break;
  }
  c->Close();
}

// Answers one HTTP request with "hello".
asio::awaitable<void> hello(std::shared_ptr<core::Conn> c) {
  std::string head;
  char buf[1024];
  // The head may arrive in several pieces, so the blank line is searched for in everything
  // gathered so far and not only in the latest read.
  while (head.find("\r\n\r\n") == std::string::npos) {
    auto n = co_await core::ReadSome(*c, asio::buffer(buf));
    if (!n) co_return;
    head.append(buf, *n);
  }
  std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello";
  co_await core::WriteAll(*c, asio::buffer(reply));
  // Closing is what ends the reply for readAll, which does not look at Content-Length.
  c->Close();
}

// Collects bytes until a read fails and returns what it has. An error and a normal end look the
// same here, so callers check the text itself.
asio::awaitable<std::string> readAll(core::Conn& c) {
  std::string out;
  char buf[4096];
  for (;;) {
    auto n = co_await core::ReadSome(c, asio::buffer(buf));
    if (!n) co_return out;
    out.append(buf, *n);
  }
}

// A minimal tunnel client: logs in, then serves the relay's streams: "StartProxy" is joined to
// the TCP address it names, "ReqPush" payloads are kept, "ReqHip" is answered.
struct TestClient {
  proxy::SessionPtr session;
  std::shared_ptr<std::vector<std::string>> pushes = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<std::vector<proxy::ReqHip>> hips = std::make_shared<std::vector<proxy::ReqHip>>();

  static asio::awaitable<core::Result<TestClient>> Login(std::string network, std::string addr,
                                                         fennox_utils::TlsConfig tls, std::string id,
                                                         std::string token = "t") {
    auto ctx = proxy::NewClientTlsContext(tls);
    if (!ctx) co_return std::unexpected(ctx.error());
    proxy::RawAddr target{network, addr};
    auto session = co_await proxy::DialSession(target, 5s, *ctx);
    if (!session) co_return std::unexpected(session.error());
    auto stream = co_await (*session)->OpenStream();
    if (!stream) co_return std::unexpected(stream.error());
    proxy::Message auth = proxy::Auth{id, token};
    if (auto w = co_await proxy::WriteMsg(**stream, auth, proxy::ioTimeout); !w) {
      co_return std::unexpected(w.error());
    }
    proxy::Message resp = proxy::AuthResp{};
    if (auto r = co_await proxy::ReadMsgInto(**stream, resp, proxy::ioTimeout); !r) {
      co_return std::unexpected(r.error());
    }
    if (auto& e = std::get<proxy::AuthResp>(resp).Error; !e.empty()) {
      (*session)->Close();
      co_return std::unexpected(proxy::AuthError(e));
    }
    TestClient c{*session};
    auto ex = co_await asio::this_coro::executor;
    core::Spawn(ex, "test client", serve(c));
    co_return c;
  }

  // Runs until AcceptStream fails, for instance once the session is closed.
  static asio::awaitable<void> serve(TestClient c) {
    for (;;) {
      auto s = co_await c.session->AcceptStream();
      if (!s) co_return;
      std::shared_ptr<proxy::Stream> stream(std::move(*s));
      // A joined stream can last as long as its connection. Handling it in a separate coroutine
      // lets a push or hip request be served meanwhile.
      core::Spawn(stream->get_executor(), "test stream", handle(c, stream));
    }
  }

  // The first message decides what the stream is for. Returning drops this coroutine's hold on the
  // stream, also when the message cannot be read or the local dial fails.
  static asio::awaitable<void> handle(TestClient c, std::shared_ptr<proxy::Stream> stream) {
    auto msg = co_await proxy::ReadMsg(*stream, proxy::ioTimeout);
    if (!msg) co_return;
    if (auto* sp = std::get_if<proxy::StartProxy>(&*msg)) {
      auto local = co_await proxy::dialTCP(sp->TargetAddr, 5s, nullptr);
      if (!local) co_return;
      // From here on the stream carries raw bytes and may be idle for long stretches, so no read
      // deadline from the message exchange may stay in force.
      stream->SetReadDeadline(std::nullopt);
      co_await proxy::Join(*stream, **local);
    } else if (auto* push = std::get_if<proxy::ReqPush>(&*msg)) {
      c.pushes->push_back(push->Payload);
    } else if (auto* hip = std::get_if<proxy::ReqHip>(&*msg)) {
      c.hips->push_back(*hip);
      // The first address is repeated on purpose: the asking side must receive two addresses out
      // of these three.
      proxy::Message answer = proxy::HipResp{
          "", "10.0.0.2:7000",
          std::vector<std::string>{"10.0.0.2:7000", "10.0.0.2:7000", "[fe80::1]:7000"}};
      co_await proxy::WriteMsg(*stream, answer, proxy::ioTimeout);
    }
  }

  // Opens a stream on the control session and writes `msg`.
  asio::awaitable<core::Result<proxy::StreamPtr>> Request(proxy::Message msg) {
    // Only the request is written here. Any answer is still to be read by the caller, from the
    // returned stream.
    auto s = co_await session->OpenStream();
    if (!s) co_return std::unexpected(s.error());
    if (auto w = co_await proxy::WriteMsg(**s, msg, proxy::ioTimeout); !w) co_return std::unexpected(w.error());
    co_return std::move(*s);
  }
};

// Checks the condition about every 10 ms for at most 10 seconds. Running out of time is not
// reported, so a caller has to test the condition again afterwards.
asio::awaitable<void> waitFor(std::function<bool()> cond) {
  auto ex = co_await asio::this_coro::executor;
  for (auto end = std::chrono::steady_clock::now() + 10s; !cond() && std::chrono::steady_clock::now() < end;) {
    asio::steady_timer t(ex, 10ms);
    co_await t.async_wait(asio::use_awaitable);
  }
}

// Holds the certificates for one test. The relay and its clients take their configurations from
// the same TestPki, and GoogleTest builds a new fixture for each test.
class RelayTest : public ::testing::Test {
 protected:
  // Without an argument the relay has no login rule, so a certificate from the authority is
  // enough. The checks in coroutines are EXPECT and not ASSERT, because ASSERT contains a plain
  // `return`, which a coroutine may not use.
  asio::awaitable<std::shared_ptr<Relay>> start(AuthRule auth = nullptr) {
    Options o;
    o.listen = "127.0.0.1:0";
    o.tls = pki_.Config("relay");
    o.auth = std::move(auth);
    auto r = Relay::Start(co_await asio::this_coro::executor, std::move(o));
    EXPECT_TRUE(r.has_value()) << r.error().text();
    co_return *r;
  }
  proxy::TestPki pki_;
};

TEST_F(RelayTest, ProxiedStreamReachesLocalHttpServerOverEitherTransport) {
  for (std::string network : {"tcp", "udp"}) {
    SCOPED_TRACE(network);
    RunTask([&]() -> asio::awaitable<void> {
      auto relay = co_await start();
      auto http = co_await LocalServer::Start(hello);
      auto alice = co_await TestClient::Login(network, relay->Addr(), pki_.Config("alice"), "alice");
      EXPECT_TRUE(alice.has_value()) << alice.error().text();
      EXPECT_THAT(relay->Clients(), ::testing::ElementsAre("alice"));
      auto stream = co_await relay->OpenProxy("alice", http.addr());
      EXPECT_TRUE(stream.has_value());
      if (stream) {
        std::string request = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
        co_await core::WriteAll(**stream, asio::buffer(request));
        auto reply = co_await readAll(**stream);
        EXPECT_THAT(reply, ::testing::StartsWith("HTTP/1.1 200 OK"));
        EXPECT_THAT(reply, ::testing::EndsWith("hello"));
      }
      EXPECT_TRUE(relay->Kill("alice"));
      co_await waitFor([&] { return alice->session->IsClosed(); });
      EXPECT_TRUE(alice->session->IsClosed());
      auto gone = co_await relay->OpenProxy("alice", http.addr());
      EXPECT_FALSE(gone.has_value());
      relay->Close();
      http.acceptor->close();
    });
  }
}

TEST_F(RelayTest, HopBetweenClientsOnDifferentTransportsCarriesBytesBothWays) {
  RunTask([&]() -> asio::awaitable<void> {
    auto relay = co_await start();
    auto echoServer = co_await LocalServer::Start(echo);
    auto alice = co_await TestClient::Login("tcp", relay->Addr(), pki_.Config("alice"), "alice");
    auto bob = co_await TestClient::Login("udp", relay->Addr(), pki_.Config("bob"), "bob");
    EXPECT_TRUE(alice && bob);
    if (!alice || !bob) co_return;
    EXPECT_THAT(relay->Clients(), ::testing::ElementsAre("alice", "bob"));

    auto hop = co_await alice->Request(proxy::ReqHop{"bob", echoServer.addr()});
    EXPECT_TRUE(hop.has_value());
    if (!hop) co_return;
    proxy::Message resp = proxy::HopResp{};
    EXPECT_TRUE(co_await proxy::ReadMsgInto(**hop, resp, proxy::ioTimeout));
    EXPECT_EQ(std::get<proxy::HopResp>(resp).Error, "");
    (*hop)->SetReadDeadline(std::nullopt);
    std::string sent(1 << 20, '\0');
    std::mt19937 rng(3);
    for (auto& ch : sent) ch = static_cast<char>(rng());
    std::string got;
    auto writer = [&]() -> asio::awaitable<void> { co_await core::WriteAll(**hop, asio::buffer(sent)); };
    auto reader = [&]() -> asio::awaitable<void> {
      char buf[16384];
      while (got.size() < sent.size()) {
        auto n = co_await core::ReadSome(**hop, asio::buffer(buf));
        if (!n) co_return;
        got.append(buf, *n);
      }
    };
    using namespace asio::experimental::awaitable_operators;
    co_await (writer() && reader());
    EXPECT_TRUE(got == sent) << got.size();

    auto missing = co_await alice->Request(proxy::ReqHop{"carol", echoServer.addr()});
    proxy::Message refused = proxy::HopResp{};
    EXPECT_TRUE(co_await proxy::ReadMsgInto(**missing, refused, proxy::ioTimeout));
    EXPECT_NE(std::get<proxy::HopResp>(refused).Error, "");
    relay->Close();
    echoServer.acceptor->close();
  }, 60s);
}

TEST_F(RelayTest, PushIsDeliveredAndHipExchangedWithCleanAddresses) {
  RunTask([&]() -> asio::awaitable<void> {
    auto relay = co_await start();
    auto alice = co_await TestClient::Login("udp", relay->Addr(), pki_.Config("alice"), "alice");
    auto bob = co_await TestClient::Login("tcp", relay->Addr(), pki_.Config("bob"), "bob");
    EXPECT_TRUE(alice && bob);
    if (!alice || !bob) co_return;

    auto push = co_await alice->Request(proxy::ReqPush{"bob", "hi bob"});
    proxy::Message pushResp = proxy::PushResp{"unset"};
    EXPECT_TRUE(co_await proxy::ReadMsgInto(**push, pushResp, proxy::ioTimeout));
    EXPECT_EQ(std::get<proxy::PushResp>(pushResp).Error, "");
    co_await waitFor([&] { return !bob->pushes->empty(); });
    EXPECT_THAT(*bob->pushes, ::testing::ElementsAre("hi bob"));

    std::vector<std::string> many;
    for (int i = 0; i < 40; ++i) many.push_back("10.0.0.1:" + std::to_string(7000 + i % 20));
    // Claims to be someone else: the target learns the asker's login instead.
    auto hip = co_await alice->Request(proxy::ReqHip{"bob", "mallory", "10.0.0.1:7000", many});
    proxy::Message hipResp = proxy::HipResp{};
    EXPECT_TRUE(co_await proxy::ReadMsgInto(**hip, hipResp, proxy::ioTimeout));
    auto& answer = std::get<proxy::HipResp>(hipResp);
    EXPECT_EQ(answer.Error, "");
    EXPECT_EQ(answer.Addr, "10.0.0.2:7000");
    EXPECT_THAT(answer.Addrs, ::testing::Optional(::testing::ElementsAre("10.0.0.2:7000", "[fe80::1]:7000")));
    EXPECT_EQ(bob->hips->size(), 1u);
    if (!bob->hips->empty()) {
      auto& asked = bob->hips->front();
      EXPECT_EQ(asked.ControlId, "alice");
      EXPECT_EQ(asked.Addrs->size(), 16u);
    }
    relay->Close();
  });
}

TEST_F(RelayTest, RefusedLoginIsAuthError) {
  RunTask([&]() -> asio::awaitable<void> {
    core::testing::TempDir dir;
    std::string file = dir.path() + "/logins";
    EXPECT_TRUE(core::WriteFileAtomic(file, "# accepted logins\nalice secret\nbob *\n", 0600));
    auto rule = AuthRuleFromFile(file);
    EXPECT_TRUE(rule.has_value());
    auto relay = co_await start(*rule);
    struct Case {
      std::string network, id, token;
      bool ok;
    };
    for (const auto& c : std::vector<Case>{{"tcp", "alice", "secret", true},
                                           {"udp", "alice", "wrong", false},
                                           {"tcp", "bob", "anything", true},
                                           {"udp", "carol", "secret", false}}) {
      SCOPED_TRACE(c.network + " " + c.id);
      auto login = co_await TestClient::Login(c.network, relay->Addr(), pki_.Config(c.id), c.id, c.token);
      EXPECT_EQ(login.has_value(), c.ok);
      if (!login) {
        EXPECT_TRUE(proxy::IsAuthError(login.error())) << login.error().text();
        EXPECT_EQ(login.error().text(), "invalid control id or token");
      }
    }
    relay->RefuseNextLogin("maintenance");
    auto refused = co_await TestClient::Login("udp", relay->Addr(), pki_.Config("bob"), "bob");
    EXPECT_TRUE(!refused && proxy::IsAuthError(refused.error()) &&
                refused.error().text() == "maintenance");
    relay->Close();
  });
}

TEST_F(RelayTest, BinaryServesBothTransportsOnOnePort) {
  // Named before the fork: the child of a process with threads must not allocate.
  const std::string ca = pki_.File("ca.pem"), cert = pki_.File("relay.pem"), key = pki_.File("relay.key");
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    ::execl(TARNWELL_RELAY_BINARY, "tarnwell-relay", "-listen", "127.0.0.1:0", "-ca", ca.c_str(),
            "-cert", cert.c_str(), "-key", key.c_str(), nullptr);
    ::_exit(127);
  }
  ::close(out[1]);
  std::string line;
  char ch;
  while (::read(out[0], &ch, 1) == 1 && ch != '\n') line += ch;
  ASSERT_THAT(line, ::testing::StartsWith("listening on 127.0.0.1:"));
  std::string addr = line.substr(std::string("listening on ").size());
  RunTask([&]() -> asio::awaitable<void> {
    auto overTcp = co_await TestClient::Login("tcp", addr, pki_.Config("alice"), "alice");
    auto overQuic = co_await TestClient::Login("udp", addr, pki_.Config("alice"), "alice");
    EXPECT_TRUE(overTcp.has_value()) << overTcp.error().text();
    EXPECT_TRUE(overQuic.has_value()) << overQuic.error().text();
    auto foreign = co_await TestClient::Login("udp", addr, pki_.ForeignConfig("mallory"), "mallory");
    EXPECT_FALSE(foreign.has_value());
  });
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(out[0]);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace relay
