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
#include <future>
#include <string>
#include <utility>
#include <vector>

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

// Starts the daemon of `d` pointed at the relay, with `folder` published as `subdomain`; the port
// of its file server.
std::string startRelayed(DaemonRoot& d, proxy::TestPki& pki, const proxy::RelayProcess& relay,
                         const std::string& folder, const std::string& subdomain) {
  d.Setup(d.dataDir.string());
  useRelay(d, pki, relay);
  int port = d.StartAndWait();
  std::string fileServer = PublishFolder(d, port, d.root / folder, subdomain);
  EXPECT_FALSE(fileServer.empty());
  return fileServer;
}

// A daemon pointed at a relay of its own, with one folder published.
struct RelayedDaemon {
  RelayedDaemon(const std::string& folder, const std::string& subdomain) {
    startRelayed(d, pki, relay, folder, subdomain);
  }
  proxy::TestPki pki;
  proxy::RelayProcess relay{pki};
  DaemonRoot d;
};

// A stream from `client` to the service `service` of `target`, with `request` written on it and
// the answer read to its end; or the failure's text.
boost::asio::awaitable<std::string> fetchOver(proxy::Client& client, std::string target, std::string service,
                                              std::string request) {
  auto stream = co_await client.GetProxyStream(target, service);
  if (!stream) co_return "error: " + stream.error().text();
  co_await core::WriteAll(**stream, boost::asio::buffer(request));
  co_return co_await proxy::ReadToEnd(**stream);
}
std::future<std::string> fetchVia(core::testing::IoThreads& io, proxy::Client& client, const std::string& target,
                                  const std::string& service, const std::string& request) {
  return boost::asio::co_spawn(io.context(), fetchOver(client, target, service, request), boost::asio::use_future);
}

// The callbacks of a test client of the relay: a refused login is tried again.
proxy::Client::Callbacks retryLogins() {
  proxy::Client::Callbacks callbacks;
  callbacks.onAuthErr = [](const core::Error&) { return true; };
  return callbacks;
}

// The file manager's listing of the published folder's top.
std::string listingRequest(const std::string& subdomain) {
  return "GET /api/resources/ HTTP/1.1\r\nHost: " + subdomain + ".tarnwell.local\r\nConnection: close\r\n\r\n";
}

// The file manager's listing of `t`'s service `subdomain`, fetched through the relay by a peer
// logged in for this request alone, once the relay knows the service (its login went through;
// until then the hop is refused): the answer, or the last refusal after 20 seconds.
std::string listingThroughRelay(RelayedDaemon& t, const std::string& subdomain) {
  std::string answer;
  WaitFor([&] {
    answer = core::testing::RunTask([&]() -> boost::asio::awaitable<std::string> {
      auto peer = co_await proxy::RelayPeer::Login(t.relay.Addr(), t.pki.Config("peer"));
      if (!peer.session) co_return "no login";
      auto fetchOp = peer.Fetch(subdomain, "web", listingRequest(subdomain));
      auto got = co_await std::move(fetchOp);
      peer.session->Close();
      co_return got;
    });
    return !answer.starts_with("hop: ");
  }, 20s);
  return answer;
}

TEST(Tunnel, FileManagerAnswersThroughARelayStream) {
  RelayedDaemon t("My Photos", "my-photos");
  std::string answer = listingThroughRelay(t, "my-photos");
  EXPECT_THAT(answer, ::testing::StartsWith("HTTP/1.1 200")) << t.d.Stderr(0);
  EXPECT_THAT(answer, ::testing::HasSubstr(R"("name":"My Photos")"));
  t.d.KillAll();
}

// The relay killed, as in a crash, and started again on its port: the daemon's TLS session ended
// with it, so the daemon logs in again by itself (at once, or after its 3-second wait when the
// first attempt found the port closed), and the file manager answers through the new relay.
TEST(Tunnel, TheDaemonLogsInAgainAfterTheRelayIsKilledAndRestarted) {
  RelayedDaemon t("My Photos", "my-photos");
  ASSERT_THAT(listingThroughRelay(t, "my-photos"), ::testing::StartsWith("HTTP/1.1 200")) << t.d.Stderr(0);
  t.relay.Restart();
  std::string answer = listingThroughRelay(t, "my-photos");
  EXPECT_THAT(answer, ::testing::StartsWith("HTTP/1.1 200")) << t.d.Stderr(0);
  EXPECT_THAT(answer, ::testing::HasSubstr(R"("name":"My Photos")"));
  t.d.KillAll();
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
  proxy::Client peer(io.executor(), "peer", pki.Config("peer"), retryLogins());
  ASSERT_TRUE(peer.Start("t", ":0", {relay.Addr()}));
  auto fetch = [&](const std::string& service, const std::string& request) {
    return fetchVia(io, peer, "my-photos", service, request).get();
  };
  const std::string listing = listingRequest("my-photos");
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

// Two daemons logged in to one relay and another client of it that opens streams to both at once,
// each hopping through the relay (no direct sessions): every answer comes from its own daemon's
// folder. The daemons' file service opens no streams of its own, so the client opening them is
// the tunnel client the daemon links, run by the test.
TEST(Tunnel, HopsThroughOneRelayReachEachOfTwoDaemons) {
  proxy::TestPki pki;
  proxy::RelayProcess relay(pki);
  DaemonRoot alpha, beta;
  startRelayed(alpha, pki, relay, "Alpha", "alpha");
  startRelayed(beta, pki, relay, "Beta", "beta");

  core::testing::IoThreads io;
  proxy::ClientOptions relayOnly;
  relayOnly.directSessions = false;
  proxy::Client peer(io.executor(), "peer", pki.Config("peer"), retryLogins(), std::move(relayOnly));
  ASSERT_TRUE(peer.Start("t", ":0", {relay.Addr()}));
  const std::vector<std::pair<std::string, DaemonRoot*>> daemons = {{"alpha", &alpha}, {"beta", &beta}};
  // The relay knows a daemon once its login went through; until then the hop is refused.
  for (const auto& [sub, d] : daemons) {
    ASSERT_TRUE(WaitFor([&] {
      return fetchVia(io, peer, sub, "web", listingRequest(sub)).get().starts_with("HTTP/1.1 200");
    }, 20s)) << d->Stderr(0);
  }
  std::vector<std::future<std::string>> answers;
  for (int i = 0; i < 8; ++i) {
    const std::string& sub = daemons[i % 2].first;
    answers.push_back(fetchVia(io, peer, sub, "web", listingRequest(sub)));
  }
  for (int i = 0; i < 8; ++i) {
    std::string answer = answers[i].get();
    EXPECT_THAT(answer, ::testing::StartsWith("HTTP/1.1 200")) << i;
    EXPECT_THAT(answer, ::testing::HasSubstr(i % 2 == 0 ? R"("name":"Alpha")" : R"("name":"Beta")")) << i;
  }
  EXPECT_EQ(peer.DirectSessions(), 0u);
  RunStop(io, peer);
  io.Finish();
  alpha.KillAll();
  beta.KillAll();
}

// A client asks the relay for two daemons' direct addresses (the first step of every stream it
// opens): each daemon answers and at once dials the asker's own addresses, which the relay passed
// on, while the asker dials the daemon's unless the daemon's session is up first. The daemons
// never ask themselves, so the asker is the tunnel client the daemon links, run by the test. Streams
// then take the direct sessions, each to its own daemon, which serves them as a peer's: the admin
// API refused, the credentialed "/sync/" endpoint answering with its own folder.
TEST(Tunnel, AddressExchangesOpenDirectSessionsWithTwoDaemons) {
  proxy::TestPki pki;
  proxy::RelayProcess relay(pki);
  DaemonRoot alpha, beta;
  const std::vector<std::pair<std::string, DaemonRoot*>> daemons = {{"alpha", &alpha}, {"beta", &beta}};
  for (const auto& [sub, d] : daemons) {
    std::string fileServer = startRelayed(*d, pki, relay, sub, sub);
    ASSERT_EQ(EnableSyncWebdav(std::stoi(fileServer)), "");
    std::ofstream(d->root / sub / (sub + ".txt")) << sub;
  }

  core::testing::IoThreads io;
  proxy::Client peer(io.executor(), "peer", pki.Config("peer"), retryLogins());
  ASSERT_TRUE(peer.Start("t", ":0", {relay.Addr()}));
  for (const auto& [sub, d] : daemons) {
    // The first stream may come through the relay or the new direct session; until the daemon
    // has logged in, neither is there.
    ASSERT_TRUE(WaitFor([&] {
      return fetchVia(io, peer, sub, "web", listingRequest(sub)).get().starts_with("HTTP/1.1 ");
    }, 20s)) << d->Stderr(0);
    // The daemon looks for a session with the asker as soon as it has answered, long before the
    // asker's own dial could have logged in, finds none and dials: its session is filed here as
    // one the daemon opened.
    EXPECT_TRUE(WaitFor([&] { return peer.HasDirectSession(sub, true); }, 20s)) << d->Stderr(0);
  }
  const std::string propfind =
      "PROPFIND /sync/ HTTP/1.1\r\nHost: x\r\nDepth: 1\r\nAuthorization: Basic dTpw\r\nConnection: close\r\n\r\n";
  for (const auto& [sub, d] : daemons) {
    EXPECT_THAT(fetchVia(io, peer, sub, "web", listingRequest(sub)).get(),
                ::testing::StartsWith("HTTP/1.1 403")) << sub;
    std::string listed = fetchVia(io, peer, sub, "web", propfind).get();
    EXPECT_THAT(listed, ::testing::StartsWith("HTTP/1.1 207")) << sub;
    EXPECT_THAT(listed, ::testing::HasSubstr("/sync/" + sub + ".txt")) << sub;
    EXPECT_THAT(listed, ::testing::Not(::testing::HasSubstr(sub == "alpha" ? "beta.txt" : "alpha.txt"))) << sub;
  }
  RunStop(io, peer);
  io.Finish();
  alpha.KillAll();
  beta.KillAll();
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
