#include "proxy/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <functional>
#include <future>
#include <mutex>

#include "core/file_util.h"
#include "core/task.h"
#include "core/tcp_conn.h"
#include "http_server/server.h"
#include "proxy/listener.h"
#include "testing/relay.h"
#include "testing/util.h"

namespace proxy {
namespace {

using namespace std::chrono_literals;
using core::testing::IoThreads;
using core::testing::WaitFor;
namespace beast = boost::beast;

// What the client under test saw through its callbacks.
struct Seen {
  std::mutex mu;
  std::vector<std::string> targets;  // TargetAddr of each data stream
  std::vector<bool> direct;
  std::vector<std::string> pushes;
  std::vector<ConnState> states;
  std::atomic<int> authErrors{0};

  template <typename T>
  std::vector<T> get(std::vector<T> Seen::*field) {
    std::lock_guard lock(mu);
    return this->*field;
  }
};

// A client "svc" whose data streams answer "hello TARGET" and close.
Client::Callbacks callbacksFor(std::shared_ptr<Seen> seen, bool keepRetrying = true) {
  Client::Callbacks cb;
  cb.onAuthErr = [seen, keepRetrying](const core::Error& err) {
    EXPECT_TRUE(IsAuthError(err));
    ++seen->authErrors;
    return keepRetrying;
  };
  cb.onStartProxy = [seen](core::ConnPtr stream, StartProxy msg, StreamOrigin origin) -> asio::awaitable<void> {
    {
      std::lock_guard lock(seen->mu);
      seen->targets.push_back(msg.TargetAddr);
      seen->direct.push_back(origin.direct);
    }
    std::string reply = "hello " + msg.TargetAddr;
    co_await core::WriteAll(*stream, asio::buffer(reply));
    stream->Close();
  };
  cb.onReqPush = [seen](const ReqPush& push) {
    std::lock_guard lock(seen->mu);
    seen->pushes.push_back(push.Payload);
  };
  cb.onConnStateChanged = [seen](ConnState s) {
    std::lock_guard lock(seen->mu);
    seen->states.push_back(s);
  };
  return cb;
}

bool allConnected(const Client& c, std::size_t handlers) {
  auto hs = c.Handlers();
  if (hs.size() != handlers) return false;
  for (const auto& h : hs) {
    if (h.state != ConnState::kConnected) return false;
  }
  return true;
}

// Runs a coroutine to its end on the context of `io`, where the clients run.
template <typename Fn>
auto runOn(IoThreads& io, Fn&& fn) {
  auto done = asio::co_spawn(io.context(), std::forward<Fn>(fn), asio::use_future);
  if (done.wait_for(60s) != std::future_status::ready) throw std::runtime_error("test task did not finish");
  return done.get();
}

// Runs the client's Stop to its end from a test thread.
void stop(IoThreads& io, Client& c) {
  runOn(io, [&]() -> asio::awaitable<void> {
    co_await c.Stop();
  });
}

class ClientTest : public ::testing::Test {
 protected:
  // Short timers so that a relay that vanished is noticed within a second or two.
  // A short retry delay; the sessions keep their default timers, which a loaded machine meets.
  static ClientOptions fastOptions() {
    ClientOptions o;
    o.retryDelay = 200ms;
    return o;
  }
  TestPki pki_;
};

TEST_F(ClientTest, LogsInOverBothTransportsAndServesRelayStreams) {
  RelayProcess relay(pki_);
  IoThreads io;
  auto seen = std::make_shared<Seen>();
  Client client(io.executor(), "svc", pki_.Config("svc"), callbacksFor(seen));
  EXPECT_EQ(client.Id(), "svc");
  ASSERT_TRUE(client.Start("machine-code", ":0", {relay.Addr()}));
  auto again = client.Start("machine-code", ":0", {relay.Addr()});
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().text(), "client started duplicate");

  ASSERT_TRUE(WaitFor([&] { return allConnected(client, 2); }));
  auto handlers = client.Handlers();
  EXPECT_EQ(handlers[0].serverAddr.network, "udp");
  EXPECT_EQ(handlers[1].serverAddr.network, "tcp");
  EXPECT_EQ(client.State(), ConnState::kConnected);

  runOn(io, [&]() -> asio::awaitable<void> {
    auto peer = co_await RelayPeer::Login(relay.Addr(), pki_.Config("peer"));
    if (!peer.session) co_return;
    for (std::string target : {"web", "p2p", "nfs"}) {
      auto got = co_await peer.Fetch("svc", target);
      EXPECT_EQ(got, "hello " + target);
    }
    auto pushed = co_await peer.Push("svc", "payload");
    EXPECT_EQ(pushed, "");
    peer.session->Close();
  });
  EXPECT_THAT(seen->get(&Seen::targets), ::testing::ElementsAre("web", "p2p", "nfs"));
  EXPECT_THAT(seen->get(&Seen::direct), ::testing::Each(false));
  EXPECT_TRUE(WaitFor([&] { return !seen->get(&Seen::pushes).empty(); }));
  EXPECT_THAT(seen->get(&Seen::pushes), ::testing::ElementsAre("payload"));

  stop(io, client);
  EXPECT_FALSE(client.Started());
  EXPECT_TRUE(client.Handlers().empty());
  EXPECT_TRUE(WaitFor([&] { return client.State() == ConnState::kNotConnected; }));
  EXPECT_TRUE(WaitFor([&] {
    auto s = seen->get(&Seen::states);
    return !s.empty() && s.back() == ConnState::kNotConnected;
  }));
  EXPECT_THAT(seen->get(&Seen::states), ::testing::Contains(ConnState::kConnected));
  // Stopped clients start again.
  ASSERT_TRUE(client.Start("machine-code", ":0", {relay.Addr()}));
  EXPECT_TRUE(WaitFor([&] { return allConnected(client, 2); }));
  stop(io, client);
  stop(io, client);
  EXPECT_EQ(seen->authErrors, 0);
  io.Finish();
}

TEST_F(ClientTest, LogsInAgainAfterTheRelayIsKilledAndRestarted) {
  RelayProcess relay(pki_);
  IoThreads io;
  auto seen = std::make_shared<Seen>();
  // A QUIC session notices a killed relay by its unanswered keepalive ping only.
  auto options = fastOptions();
  options.mux.KeepAliveInterval = 500ms;
  options.mux.ConnectionWriteTimeout = 3s;
  Client client(io.executor(), "svc", pki_.Config("svc"), callbacksFor(seen), options);
  ASSERT_TRUE(client.Start("machine-code", ":0", {relay.Addr()}));
  ASSERT_TRUE(WaitFor([&] { return allConnected(client, 2); }));

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    relay.Kill();
    // Both sessions notice: TCP at once, QUIC by its failed keepalive ping.
    ASSERT_TRUE(WaitFor([&] {
      for (const auto& h : client.Handlers()) {
        if (h.state == ConnState::kConnected) return false;
      }
      return true;
    }));
    EXPECT_TRUE(client.Started());
    relay.Restart();
    ASSERT_TRUE(WaitFor([&] { return allConnected(client, 2); }, 20s));
    runOn(io, [&]() -> asio::awaitable<void> {
      auto peer = co_await RelayPeer::Login(relay.Addr(), pki_.Config("peer"));
      if (!peer.session) co_return;
      auto got = co_await peer.Fetch("svc", "web");
      EXPECT_EQ(got, "hello web");
      peer.session->Close();
    });
  }
  stop(io, client);
  io.Finish();
}

TEST_F(ClientTest, RefusedLoginAsksTheOwnerAndStopsTheClient) {
  core::testing::TempDir dir;
  std::string logins = dir.path() + "/logins";
  ASSERT_TRUE(core::WriteFileAtomic(logins, "someone-else *\n", 0600));
  RelayProcess relay(pki_, "127.0.0.1:0", logins);
  IoThreads io;

  // The owner gives up: each handler asks once at most, then the whole client stops.
  auto seen = std::make_shared<Seen>();
  Client client(io.executor(), "svc", pki_.Config("svc"), callbacksFor(seen, false), fastOptions());
  ASSERT_TRUE(client.Start("machine-code", ":0", {relay.Addr()}));
  ASSERT_TRUE(WaitFor([&] { return !client.Started() && client.Handlers().empty(); }));
  EXPECT_GE(seen->authErrors, 1);
  EXPECT_LE(seen->authErrors, 2);

  // The owner keeps trying: the login is attempted again and again.
  auto retrying = std::make_shared<Seen>();
  Client patient(io.executor(), "svc", pki_.Config("svc"), callbacksFor(retrying, true), fastOptions());
  ASSERT_TRUE(patient.Start("machine-code", ":0", {relay.Addr()}));
  EXPECT_TRUE(WaitFor([&] { return retrying->authErrors >= 6; }));
  EXPECT_TRUE(patient.Started());
  EXPECT_EQ(patient.State(), ConnState::kConnecting);
  stop(io, patient);

  // A client dropped without Stop ends its handlers too.
  auto dropped = std::make_shared<Seen>();
  {
    Client gone(io.executor(), "svc", pki_.Config("svc"), callbacksFor(dropped, true), fastOptions());
    ASSERT_TRUE(gone.Start("machine-code", ":0", {relay.Addr()}));
    ASSERT_TRUE(WaitFor([&] { return dropped->authErrors >= 1; }));
  }
  EXPECT_TRUE(WaitFor([&] { return dropped.use_count() == 1; })) << "the handlers let go of the callbacks";
  io.Finish();
}

TEST_F(ClientTest, StopEndsALoginStalledByASilentRelay) {
  // Accepts TCP connections and takes UDP datagrams, and never answers either.
  IoThreads io;
  // One port number for both: another process may hold the UDP port of the TCP port we got, so
  // a new pair is tried until both are ours.
  asio::ip::tcp::acceptor tcp(io.context());
  asio::ip::udp::socket udp(io.context());
  auto loopback = asio::ip::make_address("127.0.0.1");
  for (int attempt = 0; attempt < 100 && !udp.is_open(); ++attempt) {
    boost::system::error_code ec;
    tcp = asio::ip::tcp::acceptor(io.context(), {loopback, 0});
    udp.open(asio::ip::udp::v4());
    udp.bind({loopback, tcp.local_endpoint().port()}, ec);
    if (ec) udp.close();
  }
  ASSERT_TRUE(udp.is_open()) << "no port free for both TCP and UDP";
  std::vector<asio::ip::tcp::socket> held;
  std::mutex heldMu;
  tcp.async_accept([&](boost::system::error_code ec, asio::ip::tcp::socket s) {
    std::lock_guard lock(heldMu);
    if (!ec) held.push_back(std::move(s));
  });
  auto seen = std::make_shared<Seen>();
  Client client(io.executor(), "svc", pki_.Config("svc"), callbacksFor(seen));
  ASSERT_TRUE(client.Start("t", ":0", {"127.0.0.1:" + std::to_string(tcp.local_endpoint().port())}));
  ASSERT_TRUE(WaitFor([&] { return client.State() == ConnState::kConnecting; }));
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard lock(heldMu);
    return !held.empty();
  }));
  auto began = std::chrono::steady_clock::now();
  stop(io, client);
  EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
  EXPECT_EQ(client.State(), ConnState::kNotConnected);
  asio::post(io.context(), [&] {
    tcp.close();
    udp.close();
    std::lock_guard lock(heldMu);
    held.clear();
  });
  io.Finish();
}



// Two clients of one relay, "a" and "b", both logged in.
class TwoClientsTest : public ClientTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(a_.Start("t", ":0", {relay_.Addr()}));
    ASSERT_TRUE(b_.Start("t", ":0", {relay_.Addr()}));
    ASSERT_TRUE(WaitFor([&] { return allConnected(a_, 2) && allConnected(b_, 2); }));
  }
  void TearDown() override {
    stop(io_, a_);
    stop(io_, b_);
    io_.Finish();
  }

  // What `from` reads on a stream to b's service `target` ("" when none came).
  std::string fetch(Client& from, const std::string& target) {
    return asio::co_spawn(io_.context(), [&]() -> asio::awaitable<std::string> {
      auto stream = co_await from.GetProxyStream("b", target);
      if (!stream) co_return "error: " + stream.error().text();
      co_return co_await ReadToEnd(**stream);
    }, asio::use_future).get();
  }

  RelayProcess relay_{pki_};
  IoThreads io_;
  std::shared_ptr<Seen> seenA_ = std::make_shared<Seen>();
  std::shared_ptr<Seen> seenB_ = std::make_shared<Seen>();
  Client a_{io_.executor(), "a", pki_.Config("a"), callbacksFor(seenA_), fastOptions()};
  Client b_{io_.executor(), "b", pki_.Config("b"), callbacksFor(seenB_), fastOptions()};
};

TEST_F(TwoClientsTest, AddressExchangeOpensDirectSessionsThatLaterStreamsUse) {
  // The first stream races the relay against new direct sessions: whichever wins serves it.
  EXPECT_EQ(fetch(a_, "web"), "hello web");
  // Both sides dialled each other after the address exchange.
  ASSERT_TRUE(WaitFor([&] { return a_.DirectSessions() >= 1 && b_.DirectSessions() >= 1; }));
  // From then on streams go over a direct session, the relay not asked.
  EXPECT_EQ(fetch(a_, "p2p"), "hello p2p");
  EXPECT_EQ(fetch(a_, "web"), "hello web");
  auto direct = seenB_->get(&Seen::direct);
  ASSERT_GE(direct.size(), 3u);
  EXPECT_TRUE(direct[direct.size() - 1]);
  EXPECT_TRUE(direct[direct.size() - 2]);

  // Stop drops every direct session.
  stop(io_, b_);
  EXPECT_EQ(b_.DirectSessions(), 0u);
  EXPECT_EQ(b_.ListenAddr(), "");
}

TEST_F(TwoClientsTest, PushesAndProxiesThroughTheRelay) {
  runOn(io_, [&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await a_.Push("b", "hello b"));
    auto pushed = co_await a_.Push("a", "x");
    EXPECT_EQ(pushed ? "" : pushed.error().text(), "try to push myself");
    auto proxied = co_await a_.RunProxy(nullptr, "a", "web");
    EXPECT_EQ(proxied ? "" : proxied.error().text(), "try to proxy myself");
    auto nobody = co_await a_.GetProxyStream("nobody", "web");
    EXPECT_EQ(nobody ? "" : nobody.error().text(), "get proxy stream from local and server failed");
  });
  EXPECT_TRUE(WaitFor([&] { return !seenB_->get(&Seen::pushes).empty(); }));
  EXPECT_THAT(seenB_->get(&Seen::pushes), ::testing::ElementsAre("hello b"));
}

// A peer dialling b's direct listener by hand.
struct DirectPeer {
  SessionPtr session;
  std::string answer;  // b's "AuthResp" Error, or what went wrong before it
};

asio::awaitable<DirectPeer> loginDirect(std::string addr, fennox_utils::TlsConfig tls, std::string id,
                                        std::string network = "tcp") {
  auto ctx = NewClientTlsContext(tls);
  RawAddr target{network, addr};
  auto session = co_await DialSession(target, 5s, *ctx);
  if (!session) co_return DirectPeer{nullptr, "dial: " + session.error().text()};
  auto stream = co_await (*session)->OpenStream();
  if (!stream) {
    (*session)->Close();
    co_return DirectPeer{nullptr, "read: " + stream.error().text()};  // b ended the session at once
  }
  Message auth = Auth{id, ""};
  co_await WriteMsg(**stream, auth, ioTimeout);
  Message resp = AuthResp{};
  if (auto r = co_await ReadMsgInto(**stream, resp, 5s); !r) {
    (*session)->Close();
    co_return DirectPeer{nullptr, "read: " + r.error().text()};
  }
  co_return DirectPeer{*session, std::get<AuthResp>(resp).Error};
}

// Logs in to b's direct listener again and again, each time under an id of its own and letting
// the session go, until an answer satisfies `done` or 20 seconds passed; the last answer.
// `before`, when given, runs before each attempt.
asio::awaitable<std::string> loginUntil(std::string addr, fennox_utils::TlsConfig tls,
                                        std::function<bool(const std::string&)> done,
                                        std::function<asio::awaitable<void>()> before = nullptr) {
  auto deadline = std::chrono::steady_clock::now() + 20s;
  std::string answer;
  for (int attempt = 0; std::chrono::steady_clock::now() < deadline; ++attempt) {
    if (before) {
      co_await before();
    }
    auto login = co_await loginDirect(addr, tls, "x" + std::to_string(attempt));
    answer = login.answer;
    if (login.session) login.session->Close();
    if (done(answer)) break;
    asio::steady_timer pause(co_await asio::this_coro::executor, 20ms);
    co_await pause.async_wait(asio::use_awaitable);
  }
  co_return answer;
}

TEST_F(ClientTest, DirectLoginsAreAnsweredAsTheirPeerDeserves) {
  RelayProcess relay(pki_);
  IoThreads io;
  auto seen = std::make_shared<Seen>();
  // Default session timers, so that a live session's ping is answered in time on a loaded
  // machine; the login deadline is short enough to wait out, long enough for a slow login.
  ClientOptions options;
  options.loginTimeout = 2s;
  options.refusedHold = 300ms;
  Client b(io.executor(), "b", pki_.Config("b"), callbacksFor(seen), options);
  ASSERT_TRUE(b.Start("t", ":0", {relay.Addr()}));
  auto listening = SplitHostPort(b.ListenAddr());
  ASSERT_TRUE(listening);
  std::string addr = "127.0.0.1:" + listening->second;

  runOn(io, [&]() -> asio::awaitable<void> {
    // (No SCOPED_TRACE: the coroutine may resume on another thread than the one it began on.)
    for (std::string network : {"tcp", "udp"}) {
      // Our own id.
      auto self = co_await loginDirect(addr, pki_.Config("peer"), "b", network);
      EXPECT_EQ(self.answer, "myself") << network;
      // A certificate from another authority never gets as far as a login.
      auto foreign = co_await loginDirect(addr, pki_.ForeignConfig("peer"), "x", network);
      EXPECT_THAT(foreign.answer, ::testing::AnyOf(::testing::StartsWith("dial: "), ::testing::StartsWith("read: ")));

      // A live session keeps its place; a second login for its id is a duplicate.
      auto first = co_await loginDirect(addr, pki_.Config("peer"), "x", network);
      EXPECT_EQ(first.answer, "");
      if (!first.session) co_return;
      auto second = co_await loginDirect(addr, pki_.Config("peer"), "x", network);
      EXPECT_EQ(second.answer, "duplicate") << network;
      // The refused session is closed after the hold.
      if (second.session) co_await second.session->Done();

      // "StartProxy" is answered before the data flows; an unknown message closes its stream.
      auto stream = co_await first.session->OpenStream();
      Message start = StartProxy{"web"};
      co_await WriteMsg(**stream, start, ioTimeout);
      Message resp = StartProxyResp{};
      EXPECT_TRUE(co_await ReadMsgInto(**stream, resp, 5s));
      EXPECT_TRUE(std::get<StartProxyResp>(resp).Success);
      EXPECT_EQ(co_await ReadToEnd(**stream), "hello web");
      auto odd = co_await first.session->OpenStream();
      Message stopMsg = ReqStop{"x"};
      co_await WriteMsg(**odd, stopMsg, ioTimeout);
      EXPECT_EQ(co_await ReadToEnd(**odd), "");

      // Once the first session is gone, a new login for its id takes its place.
      first.session->Close();
      auto third = co_await loginDirect(addr, pki_.Config("peer"), "x", network);
      EXPECT_EQ(third.answer, "");
      if (third.session) third.session->Close();

      // A peer that never logs in loses its session. (Over QUIC, one that sends nothing at all is
      // the transport's to drop: its stream never reaches the client.)
      if (network != "tcp") continue;
      // The dial takes its target and context by reference: named, so they outlive it.
      RawAddr silentTarget{network, addr};
      auto silentTls = NewClientTlsContext(pki_.Config("peer"));
      auto silent = co_await DialSession(silentTarget, 5s, *silentTls);
      EXPECT_TRUE(silent);
      if (silent) co_await (*silent)->Done();
    }
  });
  EXPECT_THAT(seen->get(&Seen::direct), ::testing::Each(true));
  EXPECT_TRUE(WaitFor([&] { return b.DirectSessions() == 0; }));
  stop(io, b);
  io.Finish();
}


TEST_F(ClientTest, LoginsPendingOnTheDirectListenerAreCapped) {
  IoThreads io;
  ClientOptions options = fastOptions();
  options.maxPendingLogins = 1;
  Client b(io.executor(), "b", pki_.Config("b"), callbacksFor(std::make_shared<Seen>()), options);
  ASSERT_TRUE(b.Start("t", ":0", {}));
  auto listening = SplitHostPort(b.ListenAddr());
  ASSERT_TRUE(listening);
  std::string addr = "127.0.0.1:" + listening->second;
  runOn(io, [&]() -> asio::awaitable<void> {
    // One session that never logs in takes the only place...
    RawAddr target{"tcp", addr};
    auto tls = NewClientTlsContext(pki_.Config("peer"));
    SessionPtr silent;
    auto keepSilentOne = [&]() -> asio::awaitable<void> {
      if (silent && !silent->IsClosed()) co_return;
      auto dialed = co_await DialSession(target, 5s, *tls);
      EXPECT_TRUE(dialed);
      if (dialed) silent = *dialed;
    };
    // ...so the next connection is closed before its login is read. (The client may take up a
    // login before the silent session and close that one instead: then another is dialled.)
    auto refusedOp = loginUntil(addr, pki_.Config("peer"), [](const std::string& a) { return a.starts_with("read: "); },
                                keepSilentOne);
    EXPECT_THAT(co_await std::move(refusedOp), ::testing::StartsWith("read: "));
    // ...and once the place is free again, logins go through.
    if (silent) silent->Close();
    auto passedOp = loginUntil(addr, pki_.Config("peer"), [](const std::string& a) { return a.empty(); });
    EXPECT_EQ(co_await std::move(passedOp), "") << "no login after the silent session left";
  });
  stop(io, b);
  io.Finish();
}

TEST_F(ClientTest, AStreamRefusedOnADirectSessionKeepsTheSession) {
  RelayProcess relay(pki_);
  IoThreads io;
  Client a(io.executor(), "a", pki_.Config("a"), callbacksFor(std::make_shared<Seen>()), fastOptions());
  ASSERT_TRUE(a.Start("t", ":0", {relay.Addr()}));
  ASSERT_TRUE(WaitFor([&] { return allConnected(a, 2); }));
  auto listening = SplitHostPort(a.ListenAddr());
  ASSERT_TRUE(listening);
  runOn(io, [&]() -> asio::awaitable<void> {
    // "b" logs in to a directly (and nowhere else) and refuses every stream a opens.
    auto b = co_await loginDirect("127.0.0.1:" + listening->second, pki_.Config("b"), "b");
    EXPECT_EQ(b.answer, "");
    if (!b.session) co_return;
    auto refuseOne = [](SessionPtr session) -> asio::awaitable<void> {
      auto stream = co_await session->AcceptStream();
      if (!stream) co_return;
      Message start = StartProxy{};
      co_await ReadMsgInto(**stream, start, ioTimeout);
      Message no = StartProxyResp{false};
      co_await WriteMsg(**stream, no, ioTimeout);
    };
    auto ex = co_await asio::this_coro::executor;
    core::Spawn(ex, "refuse a stream", refuseOne(b.session));
    auto stream = co_await a.GetProxyStream("b", "web");
    EXPECT_EQ(stream ? "" : stream.error().text(), "get proxy stream from local and server failed");
    EXPECT_EQ(a.DirectSessions(), 1u) << "the refusing session stays filed";
    b.session->Close();
  });
  stop(io, a);
  io.Finish();
}


// b answers HTTP on every data stream with a server of its own, which names the stream.
Client::Callbacks httpCallbacks(std::shared_ptr<std::atomic<int>> streams) {
  Client::Callbacks cb;
  cb.onAuthErr = [](const core::Error&) { return true; };
  cb.onStartProxy = [streams](core::ConnPtr stream, StartProxy, StreamOrigin) -> asio::awaitable<void> {
    const std::string name = "stream " + std::to_string(++*streams);
    auto server = std::make_shared<http_server::Server>(
        [name](http_server::Request& req, http_server::Response& res) -> asio::awaitable<void> {
          if (req.Path() == "/continue") {
            auto body = co_await core::ReadAll(req.Body(), 100);
            res.SetBody("got " + (body ? *body : body.error().text()));
          } else if (req.Path() == "/chunked") {
            res.SetBodyProducer([](core::Writer& w) -> asio::awaitable<core::Result<void>> {
              co_await w.Write(asio::buffer("hel", 3));
              co_return co_await w.Write(asio::buffer("lo", 2));
            });
          } else {
            if (req.Path() == "/close") res.Header().Set("Connection", "close");
            res.SetBody(name);
          }
          co_return;
        });
    co_await server->ServeConn(std::move(stream));
  };
  return cb;
}

TEST_F(ClientTest, RunHttpReusesOneStreamUntilTheTargetClosesIt) {
  RelayProcess relay(pki_);
  IoThreads io;
  auto streams = std::make_shared<std::atomic<int>>(0);
  Client a(io.executor(), "a", pki_.Config("a"), callbacksFor(std::make_shared<Seen>()), fastOptions());
  Client b(io.executor(), "b", pki_.Config("b"), httpCallbacks(streams), fastOptions());
  ASSERT_TRUE(a.Start("t", ":0", {relay.Addr()}));
  ASSERT_TRUE(b.Start("t", ":0", {relay.Addr()}));
  ASSERT_TRUE(WaitFor([&] { return allConnected(a, 2) && allConnected(b, 2); }));

  // a forwards the connections of a local listener to b's service.
  asio::ip::tcp::acceptor acceptor(io.context(), {asio::ip::make_address("127.0.0.1"), 0});
  auto served = std::make_shared<std::promise<std::string>>();
  acceptor.async_accept([&a, served](boost::system::error_code ec, asio::ip::tcp::socket socket) {
    if (ec) return;
    auto ex = socket.get_executor();
    core::Spawn(ex, "forward",
                [](Client& a, asio::ip::tcp::socket socket, std::shared_ptr<std::promise<std::string>> served)
                    -> asio::awaitable<void> {
                  auto sniffed = co_await HTTP(core::NewTcpConn(std::move(socket)));
                  if (!sniffed) co_return served->set_value("sniff: " + sniffed.error().text());
                  auto ran = co_await a.RunHttp(std::move(*sniffed), "b", "web");
                  served->set_value(ran ? "" : ran.error().text());
                }(a, std::move(socket), served));
  });

  asio::io_context client;
  asio::ip::tcp::socket socket(client);
  socket.connect(acceptor.local_endpoint());
  beast::flat_buffer buffer;
  auto exchange = [&](std::string method, std::string target, std::string body = "") {
    beast::http::request<beast::http::string_body> req{method == "POST" ? beast::http::verb::post : beast::http::verb::get, target, 11};
    req.set(beast::http::field::host, "b");
    if (!body.empty()) req.set(beast::http::field::expect, "100-continue");
    req.body() = body;
    req.prepare_payload();
    beast::http::write(socket, req);
    beast::http::response<beast::http::string_body> res;
    do {
      res = {};
      beast::http::read(socket, buffer, res);
    } while (res.result_int() == 100);
    return std::to_string(res.result_int()) + " " + res.body();
  };
  // (The first stream to b may have had a rival that lost the race: b names each it was given.)
  std::string first = exchange("GET", "/one");
  EXPECT_THAT(first, ::testing::StartsWith("200 stream "));
  EXPECT_EQ(exchange("GET", "/two"), first) << "the stream is reused";
  EXPECT_EQ(exchange("GET", "/close"), first);
  std::string after = exchange("GET", "/after");
  EXPECT_THAT(after, ::testing::StartsWith("200 stream "));
  EXPECT_NE(after, first) << "a closed stream is replaced";
  EXPECT_EQ(exchange("GET", "/chunked"), "200 hello");
  EXPECT_EQ(exchange("POST", "/continue", "abc"), "200 got abc");
  socket.close();
  auto result = served->get_future();
  ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(result.get(), "");

  runOn(io, [&]() -> asio::awaitable<void> {
    auto self = co_await a.RunHttp(nullptr, "a", "web");
    EXPECT_EQ(self ? "" : self.error().text(), "try to proxy myself");
  });
  asio::post(io.context(), [&] { acceptor.close(); });
  stop(io, a);
  stop(io, b);
  io.Finish();
}


// A relay of our own making: the first login of each connection is answered with a frame that is
// no message; the logins after that are accepted, and the relay then opens a flood of streams
// that carry garbage, and one proper data stream, whose answer it hands to `answered`.
asio::awaitable<void> garbageRelay(core::ConnPtr conn, std::shared_ptr<std::atomic<int>> logins,
                                   std::shared_ptr<std::promise<std::string>> answered) {
  auto session = NewSession(std::move(conn), Role::kServer);
  auto login = co_await session->AcceptStream();
  if (!login) co_return;
  Message auth = Auth{};
  co_await ReadMsgInto(**login, auth, ioTimeout);
  if (++*logins == 1) {
    const char garbage[] = "\x05\x00\x00\x00{oops";
    co_await core::WriteAll(**login, asio::buffer(garbage, sizeof garbage - 1));
    co_await session->Done();
    co_return;
  }
  Message ok = AuthResp{};
  co_await WriteMsg(**login, ok, ioTimeout);
  if (*logins > 2) co_return co_await session->Done();  // the other transport
  // In waves that stay within the client's accept backlog, so that each stream reaches the client
  // (rather than being reset by its session) and is seen to be closed by it before the next wave.
  constexpr int kWaves = 30, kWave = 100;
  for (int wave = 0; wave < kWaves; ++wave) {
    std::vector<StreamPtr> floods;
    for (int i = 0; i < kWave; ++i) {
      auto flood = co_await session->OpenStream();
      if (!flood) co_return answered->set_value("open flood: " + flood.error().text());
      const char junk[] = "\xff\xff\xff\x7f";  // a length far beyond any control message
      co_await core::WriteAll(**flood, asio::buffer(junk, 4));
      floods.push_back(std::move(*flood));
    }
    for (auto& flood : floods) {
      auto readOp = ReadToEnd(*flood);
      if (auto got = co_await std::move(readOp); !got.empty()) co_return answered->set_value("flood: " + got);
    }
  }
  auto data = co_await session->OpenStream();
  if (!data) co_return answered->set_value("open: " + data.error().text());
  Message start = StartProxy{"web"};
  co_await WriteMsg(**data, start, ioTimeout);
  answered->set_value(co_await ReadToEnd(**data));
  co_await session->Done();
}

TEST_F(ClientTest, ARelayThatAnswersGarbageOrFloodsStreamsNeverTakesTheClientDown) {
  IoThreads io;
  auto logins = std::make_shared<std::atomic<int>>(0);
  auto answered = std::make_shared<std::promise<std::string>>();
  auto relay = NewListener(io.executor(), "127.0.0.1:0", pki_.Config("relay"),
                           [logins, answered](std::string, core::ConnPtr conn) {
                             return garbageRelay(std::move(conn), logins, answered);
                           });
  ASSERT_TRUE(relay) << relay.error().text();
  auto seen = std::make_shared<Seen>();
  // A quick retry after the garbled login; the sessions' own timers stay at their defaults, so
  // that a loaded machine cannot make a ping miss its reply during the flood.
  ClientOptions options;
  options.retryDelay = 200ms;
  Client client(io.executor(), "svc", pki_.Config("svc"), callbacksFor(seen), options);
  EXPECT_TRUE(client.Start("t", ":0", {(*relay)->Addr().address}));
  auto result = answered->get_future();
  bool ready = result.wait_for(60s) == std::future_status::ready;
  EXPECT_TRUE(ready);
  if (ready) {
    EXPECT_EQ(result.get(), "hello web") << "the client serves on after the garbage";
  }
  EXPECT_GE(*logins, 2) << "the garbled login was tried again";
  EXPECT_TRUE(client.Started());
  stop(io, client);
  (*relay)->Close();
  io.Finish();
}

}  // namespace
}  // namespace proxy
