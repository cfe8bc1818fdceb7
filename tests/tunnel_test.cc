// The daemon's services reached through a relay: tarnwell-relay runs as its own process, the
// daemon is pointed at it with the relay list and its peer-to-peer certificates, and another
// client of the relay asks it for streams to the service.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>

#include <fstream>

#include "core/task.h"
#include "core/tcp_conn.h"
#include "daemon_harness.h"
#include "proxy/client.h"
#include "service_listing.h"
#include "testing/relay.h"
#include "testing/util.h"

namespace tarnwell_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs a client's Stop to its end on the context the client runs on.
void RunStop(core::testing::IoThreads& io, proxy::Client& client) {
  auto stopped = boost::asio::co_spawn(io.context(), [&]() -> boost::asio::awaitable<void> {
    co_await client.Stop();
  }, boost::asio::use_future);
  stopped.get();
}

// Points the daemons of `d` at the relay with the certificate pair "daemon".
void useRelay(DaemonRoot& d, proxy::TestPki& pki, const proxy::RelayProcess& relay) {
  d.env["TARNWELL_SERVER_ADDRS"] = relay.Addr();
  d.env["TARNWELL_P2P_CA"] = pki.File("ca.pem");
  d.env["TARNWELL_P2P_CERT"] = pki.File("daemon.pem");
  d.env["TARNWELL_P2P_KEY"] = pki.File("daemon.key");
}

// A daemon pointed at a relay of its own, with one folder published.
struct RelayedDaemon {
  RelayedDaemon(const std::string& folder, const std::string& subdomain) {
    d.Setup(d.dataDir.string());
    useRelay(d, pki, relay);
    int port = d.StartAndWait();
    EXPECT_FALSE(PublishFolder(d, port, d.root / folder, subdomain).empty());
  }
  proxy::TestPki pki;
  proxy::RelayProcess relay{pki};
  DaemonRoot d;
};

TEST(Tunnel, FileManagerAnswersThroughARelayStream) {
  RelayedDaemon t("My Photos", "my-photos");
  auto& [pki, relay, d] = t;

  // The relay knows the service once its login went through; until then the hop is refused.
  std::string answer;
  auto fetched = WaitFor([&] {
    answer = core::testing::RunTask([&]() -> boost::asio::awaitable<std::string> {
      auto peer = co_await proxy::RelayPeer::Login(relay.Addr(), pki.Config("peer"));
      if (!peer.session) co_return "no login";
      auto fetchOp = peer.Fetch(
          "my-photos", "web", "GET /api/resources/ HTTP/1.1\r\nHost: my-photos.tarnwell.local\r\nConnection: close\r\n\r\n");
      auto got = co_await std::move(fetchOp);
      peer.session->Close();
      co_return got;
    });
    return !answer.starts_with("hop: ");
  }, 20s);
  ASSERT_TRUE(fetched) << answer;
  EXPECT_THAT(answer, ::testing::StartsWith("HTTP/1.1 200")) << d.Stderr(0);
  EXPECT_THAT(answer, ::testing::HasSubstr(R"("name":"My Photos")"));
  d.KillAll();
}

// A stream relayed to `id`'s service `target` (deadlines cleared), or none when refused.
boost::asio::awaitable<proxy::StreamPtr> relayedStream(proxy::SessionPtr session, std::string id,
                                                       std::string target) {
  auto stream = co_await session->OpenStream();
  if (!stream) co_return nullptr;
  proxy::Message hop = proxy::ReqHop{id, target};
  co_await proxy::WriteMsg(**stream, hop, proxy::ioTimeout);
  proxy::Message resp = proxy::HopResp{"unread"};
  co_await proxy::ReadMsgInto(**stream, resp, proxy::ioTimeout);
  if (!std::get<proxy::HopResp>(resp).Error.empty()) co_return nullptr;
  (*stream)->SetReadDeadline(std::nullopt);
  (*stream)->SetWriteDeadline(std::nullopt);
  co_return std::move(*stream);
}

// A local port whose every connection is joined to a stream the relay opens to the service
// `target` of the client `id`, over the session of a peer logged in to the relay.
class RelayedPort {
 public:
  RelayedPort(core::testing::IoThreads& io, proxy::SessionPtr session, std::string id, std::string target)
      : acceptor_(std::make_shared<boost::asio::ip::tcp::acceptor>(
            io.context(), boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0))) {
    core::Spawn(io.executor(), "relayed port", accept(acceptor_, std::move(session), std::move(id), std::move(target)));
  }
  ~RelayedPort() {
    boost::asio::post(acceptor_->get_executor(), [a = acceptor_] { a->close(); });
  }

  std::string Port() const { return std::to_string(acceptor_->local_endpoint().port()); }

 private:
  static boost::asio::awaitable<void> accept(std::shared_ptr<boost::asio::ip::tcp::acceptor> acceptor,
                                             proxy::SessionPtr session, std::string id, std::string target) {
    for (;;) {
      auto [ec, socket] = co_await acceptor->async_accept(boost::asio::as_tuple(boost::asio::use_awaitable));
      if (ec) co_return;
      core::Spawn(acceptor->get_executor(), "relayed connection",
                  join(core::NewTcpConn(std::move(socket)), session, id, target));
    }
  }
  static boost::asio::awaitable<void> join(core::ConnPtr local, proxy::SessionPtr session, std::string id,
                                           std::string target) {
    auto stream = co_await relayedStream(session, id, target);
    if (stream) co_await proxy::Join(*local, *stream);
  }

  std::shared_ptr<boost::asio::ip::tcp::acceptor> acceptor_;
};

// A peer's session with the relay, once the relay knows the service `id` (its login went through).
proxy::SessionPtr peerSession(core::testing::IoThreads& io, RelayedDaemon& t, const std::string& id) {
  auto login = boost::asio::co_spawn(io.context(), proxy::RelayPeer::Login(t.relay.Addr(), t.pki.Config("peer")),
                                     boost::asio::use_future);
  proxy::SessionPtr session = login.get().session;
  if (!session) return nullptr;
  bool known = WaitFor([&] {
    auto probe = boost::asio::co_spawn(io.context(), relayedStream(session, id, "web"), boost::asio::use_future);
    return probe.get() != nullptr;
  }, 20s);
  return known ? session : nullptr;
}

// libnfs reads a file of the service's export through a relay stream.
TEST(Tunnel, NfsReadsThroughARelayStream) {
  RelayedDaemon t("Docs", "docs");
  std::ofstream(t.d.root / "Docs" / "hello.txt") << "hello through the relay\n";
  core::testing::IoThreads io;
  proxy::SessionPtr session = peerSession(io, t, "docs");
  ASSERT_TRUE(session) << t.d.Stderr(0);
  {
    RelayedPort nfs(io, session, "docs", "nfs");
    EXPECT_EQ(core::testing::Shell("nfs-cat 'nfs://127.0.0.1/hello.txt?version=3&nfsport=" + nfs.Port() +
                                   "&mountport=" + nfs.Port() + "&auto-traverse-mounts=0' 2>&1"),
              "hello through the relay\n");
  }
  session->Close();
  io.Finish();
  t.d.KillAll();
}

// litmus against the "/sync/" WebDAV endpoint through relay streams, one per connection.
TEST(Tunnel, LitmusThroughRelayStreams) {
  if (core::testing::Shell("command -v litmus").empty()) GTEST_SKIP() << "litmus is not installed";
  RelayedDaemon t("Shared", "shared");
  auto listed = waitForListing(t.d, {"shared"});
  ASSERT_EQ(listed.size(), 1u);
  ASSERT_EQ(EnableSyncWebdav(std::stoi(portOf(listed[0]))), "");
  core::testing::IoThreads io;
  proxy::SessionPtr session = peerSession(io, t, "shared");
  ASSERT_TRUE(session) << t.d.Stderr(0);
  {
    RelayedPort web(io, session, "shared", "web");
    for (const char* suite : {"basic", "copymove", "props", "locks", "http"}) {
      std::string out = core::testing::Shell("cd " + t.d.root.string() + " && TESTS=" + std::string(suite) +
                                             " timeout 120 litmus http://127.0.0.1:" + web.Port() + "/sync/ u p 2>&1");
      EXPECT_NE(out.find(" passed, 0 failed."), std::string::npos) << out;
    }
  }
  session->Close();
  io.Finish();
  t.d.KillAll();
}

// Another client of the relay, "peer", reaching the service over a direct session: the address
// exchange through the relay lets both sides dial each other, and later streams use the session.
TEST(Tunnel, DirectSessionStreamsAreServedAsThePeersNeverAsLocal) {
  RelayedDaemon t("My Photos", "my-photos");
  auto& [pki, relay, d] = t;

  core::testing::IoThreads io;
  proxy::Client::Callbacks callbacks;
  callbacks.onAuthErr = [](const core::Error&) { return true; };
  proxy::Client peer(io.executor(), "peer", pki.Config("peer"), std::move(callbacks));
  ASSERT_TRUE(peer.Start("t", ":0", {relay.Addr()}));
  // A stream answered by the service's file server (read to its end), or the failure's text.
  auto fetch = [&](std::string target, std::string request) {
    return boost::asio::co_spawn(io.context(), [&]() -> boost::asio::awaitable<std::string> {
      auto stream = co_await peer.GetProxyStream("my-photos", target);
      if (!stream) co_return "error: " + stream.error().text();
      co_await core::WriteAll(**stream, boost::asio::buffer(request));
      co_return co_await proxy::ReadToEnd(**stream);
    }, boost::asio::use_future).get();
  };
  const std::string listing =
      "GET /api/resources/ HTTP/1.1\r\nHost: my-photos.tarnwell.local\r\nConnection: close\r\n\r\n";
  // The first stream may come through the relay or the new direct session, whichever is first;
  // until the service has logged in, neither is there.
  ASSERT_TRUE(WaitFor([&] { return fetch("web", listing).starts_with("HTTP/1.1 "); }, 20s)) << d.Stderr(0);
  // Each stream asked for sends the service our addresses through the relay, and both sides dial.
  ASSERT_TRUE(WaitFor([&] {
    fetch("web", listing);
    return peer.DirectSessions() > 0;
  }, 20s)) << d.Stderr(0);

  // Over the direct session the peer is no local client: the file manager's API is refused...
  EXPECT_THAT(fetch("web", listing), ::testing::StartsWith("HTTP/1.1 403")) << d.Stderr(0);
  // ...the peer WebDAV endpoint asks for its credentials...
  EXPECT_THAT(fetch("p2p", "PROPFIND /p2p/my-photos/ HTTP/1.1\r\nHost: x\r\nDepth: 0\r\nConnection: close\r\n\r\n"),
              ::testing::StartsWith("HTTP/1.1 401"));
  // ...and the NFS export, which has no credentials of its own, is not reached at all.
  EXPECT_EQ(fetch("nfs", std::string("\x80\0\0\x28", 4)), "");
  EXPECT_TRUE(WaitFor([&] { return d.Stderr(0).find("nfs refused on a direct session") != std::string::npos; }));
  RunStop(io, peer);
  io.Finish();
  d.KillAll();
}

// tarnwell-peer, a second client of the relay, joins a local port to the file manager: every
// connection reaches it through the relay, never over a direct session (whose streams the admin
// API refuses), however many come.
TEST(Tunnel, PeerToolReachesTheFileManagerThroughTheRelay) {
  RelayedDaemon t("My Photos", "my-photos");
  auto& [pki, relay, d] = t;
  std::string out = (d.root / "peer.out").string();
  // Bounded by timeout, so that it ends with a test that fails before it is stopped.
  std::string pid = core::testing::Shell(
      "timeout 120 " + std::string(TARNWELL_PEER_BINARY) + " -relay " + relay.Addr() + " -ca " +
      pki.File("ca.pem") + " -cert " + pki.File("peer.pem") + " -key " + pki.File("peer.key") +
      " -target my-photos >" + out + " 2>" + out + ".err & echo $!");
  std::string line;
  ASSERT_TRUE(WaitFor([&] {
    std::ifstream(out) >> line >> line >> line;  // "listening on 127.0.0.1:PORT"
    return line.starts_with("127.0.0.1:");
  }));
  int port = std::stoi(line.substr(line.find(':') + 1));
  const std::string get = "GET /api/resources/ HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  // The relay knows the service once its login went through; until then the hop is refused.
  ASSERT_TRUE(WaitFor([&] {
    auto answer = HttpExchange(port, get);
    return answer && answer->status == 200;
  }, 20s)) << core::testing::Shell("cat " + out + ".err");
  for (int i = 0; i < 3; ++i) {
    auto answer = HttpExchange(port, get);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200) << i;
    EXPECT_THAT(answer->body, ::testing::HasSubstr(R"("name":"My Photos")"));
  }
  ::kill(std::stoi(pid), SIGTERM);
  d.KillAll();
}

TEST(Tunnel, ARefusedLoginStopsTheTunnelAndReloadsTheServices) {
  proxy::TestPki pki;
  core::testing::TempDir logins;
  std::string file = logins.path() + "/logins";
  std::ofstream(file) << "someone-else *\n";
  proxy::RelayProcess relay(pki, "127.0.0.1:0", file);
  DaemonRoot d;
  d.Setup(d.dataDir.string());
  useRelay(d, pki, relay);
  int port = d.StartAndWait();
  ASSERT_FALSE(PublishFolder(d, port, d.root / "Docs", "docs").empty());

  const std::string refused = "Run with auth error";
  ASSERT_TRUE(WaitFor([&] { return d.Stderr(0).find(refused) != std::string::npos; }, 20s)) << d.Stderr(0);
  EXPECT_TRUE(WaitFor([&] {
    std::string err = d.Stderr(0);
    return err.find("services reloaded after a refused tunnel login", err.find(refused)) != std::string::npos;
  })) << "the daemon reloads its services";
  auto listed = waitForListing(d, {"docs"});
  ASSERT_EQ(listed.size(), 1u);
  auto fileServer = HttpExchange(std::stoi(portOf(listed[0])),
                                 "GET /api/resources/ HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(fileServer);
  EXPECT_EQ(fileServer->status, 200) << "the service itself runs on";
  d.KillAll();
}

TEST(Tunnel, WithoutARelayTheServiceRunsAndSaysSoOnce) {
  DaemonRoot d;
  d.Setup(d.dataDir.string());
  int port = d.StartAndWait();
  ASSERT_FALSE(PublishFolder(d, port, d.root / "Docs", "docs").empty());
  ASSERT_TRUE(WaitFor([&] { return d.Stderr(0).find("tunnel off") != std::string::npos; }));
  std::string err = d.Stderr(0);
  EXPECT_EQ(err.find("tunnel off"), err.rfind("tunnel off")) << err;
  EXPECT_THAT(err, ::testing::HasSubstr("no relay configured"));
  d.KillAll();
}

}  // namespace
}  // namespace tarnwell_test
