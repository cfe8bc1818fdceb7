// The daemon's services reached through a relay: tarnwell-relay runs as its own process, the
// daemon is pointed at it with the relay list and its peer-to-peer certificates, and another
// client of the relay asks it for streams to the service.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <fstream>

#include "core/test_util.h"
#include "daemon_harness.h"
#include "proxy/test_relay.h"
#include "service_listing.h"

namespace tarnwell_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Points the daemons of `d` at the relay with the certificate pair "daemon".
void useRelay(DaemonRoot& d, proxy::TestPki& pki, const proxy::RelayProcess& relay) {
  d.env["TARNWELL_SERVER_ADDRS"] = relay.Addr();
  d.env["TARNWELL_P2P_CA"] = pki.File("ca.pem");
  d.env["TARNWELL_P2P_CERT"] = pki.File("daemon.pem");
  d.env["TARNWELL_P2P_KEY"] = pki.File("daemon.key");
}

TEST(Tunnel, FileManagerAnswersThroughARelayStream) {
  proxy::TestPki pki;
  proxy::RelayProcess relay(pki);
  DaemonRoot d;
  d.Setup(d.dataDir.string());
  useRelay(d, pki, relay);
  int port = d.StartAndWait();
  ASSERT_FALSE(PublishFolder(d, port, d.root / "My Photos", "my-photos").empty());

  // The relay knows the service once its login went through; until then the hop is refused.
  std::string answer;
  auto fetched = WaitFor([&] {
    answer = core::testing::RunTask([&]() -> boost::asio::awaitable<std::string> {
      // Built apart from the co_await: GCC 12 may destroy temporaries of a co_await expression twice.
      auto loginOp = proxy::RelayPeer::Login(relay.Addr(), pki.Config("peer"));
      auto peer = co_await std::move(loginOp);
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
