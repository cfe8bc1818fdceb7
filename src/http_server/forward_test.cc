#include "http_server/forward.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <fstream>
#include <string>

#include "testing/http_server.h"
#include "testing/util.h"

namespace http_server {
namespace {

using namespace std::chrono_literals;
using core::testing::Shell;

// Answers every request with a text of what arrived: method, target, the header fields and the
// body's size; GET "/big" answers 8 MiB written while they are sent. Sends a hop-by-hop field,
// which must not travel further.
asio::awaitable<void> upstream(Request& req, Response& res) {
  res.Header().Set("Keep-Alive", "timeout=5");
  res.Header().Set("X-Public", "yes");
  if (req.Target() == "/big") {
    res.SetBodyProducer([](core::Writer& out) -> asio::awaitable<core::Result<void>> {
      std::string piece(64 * 1024, 'b');
      for (int i = 0; i < 128; ++i) {
        if (auto w = co_await out.Write(asio::buffer(piece)); !w) co_return w;
      }
      co_return core::Result<void>{};
    });
    co_return;
  }
  auto body = co_await core::ReadAll(req.Body(), 1 << 24);
  std::string text = req.Method() + " " + req.Target() + "\n";
  for (const HeaderField& f : req.Header()) text += f.name + ": " + f.value + "\n";
  text += "body " + std::to_string(body ? body->size() : 0) + "\n";
  res.SetStatus(201);
  res.SetBody(text);
}

// A proxy whose every request goes to address with the given timeout; its failures answer 500
// with the error.
Handler proxyTo(std::string address, std::chrono::milliseconds timeout) {
  return [address, timeout](Request& req, Response& res) -> asio::awaitable<void> {
    if (auto forwarded = co_await Forward(req, res, address, req.Target(), timeout); !forwarded) {
      res.SetStatus(500);
      res.SetBody(forwarded.error().text());
    }
  };
}

TEST(Forward, PassesTheExchangeOnWithoutHopByHopFields) {
  testing::TestServer engine(upstream);
  std::string address = "127.0.0.1:" + std::to_string(engine.Port());
  testing::TestServer proxy(proxyTo(address, 60s));
  core::testing::TempDir tmp;
  std::ofstream(tmp.path() + "/body", std::ios::binary) << std::string(300000, 'x');

  // A chunked upload with fields for this connection only.
  std::string out = Shell("curl -s -i -X PUT -H 'Transfer-Encoding: chunked' -H 'Connection: X-Secret' "
                          "-H 'X-Secret: s' -H 'Proxy-Authorization: Basic eDp5' -H 'X-Api-Key: k' "
                          "--data-binary @" + tmp.path() + "/body '" + proxy.Url() + "/rest/a%20b?x=1&y=2'");
  EXPECT_NE(out.find("HTTP/1.1 201"), std::string::npos) << out;
  EXPECT_NE(out.find("PUT /rest/a%20b?x=1&y=2\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Host: " + address + "\n"), std::string::npos) << out;
  EXPECT_NE(out.find("X-Api-Key: k\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Transfer-Encoding: chunked\n"), std::string::npos) << out;
  EXPECT_NE(out.find("body 300000\n"), std::string::npos) << out;
  for (const char* gone : {"X-Secret", "Proxy-Authorization", "Connection: X-Secret"}) {
    EXPECT_EQ(out.find(gone), std::string::npos) << gone << "\n" << out;
  }
  EXPECT_NE(out.find("X-Public: yes"), std::string::npos) << out;
  EXPECT_EQ(out.find("Keep-Alive"), std::string::npos) << out;

  // A body of known length goes with its Content-Length; a large answer arrives whole.
  out = Shell("curl -s --data-binary @" + tmp.path() + "/body '" + proxy.Url() + "/post'");
  EXPECT_NE(out.find("Content-Length: 300000\n"), std::string::npos) << out;
  EXPECT_NE(out.find("body 300000\n"), std::string::npos) << out;
  EXPECT_EQ(Shell("curl -s '" + proxy.Url() + "/big' | wc -c"), std::to_string(8 << 20) + "\n");
  // HEAD: the other server's length, no body.
  out = Shell("curl -s -I '" + proxy.Url() + "/post'");
  auto length = out.find("Content-Length: ");
  ASSERT_NE(length, std::string::npos) << out;
  EXPECT_NE(out[length + 16], '0') << out;
}

// A server that takes the connection and never answers: the exchange ends at the timeout, and
// one where nothing listens fails at once.
TEST(Forward, EndsAtTheTimeoutOrAFailedConnect) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor silent(io, {boost::asio::ip::address_v4::loopback(), 0});
  std::string address = "127.0.0.1:" + std::to_string(silent.local_endpoint().port());
  testing::TestServer proxy(proxyTo(address, 300ms));
  std::string out = Shell("curl -s -w ' %{http_code}' '" + proxy.Url() + "/rest/events'");
  EXPECT_EQ(out, "i/o timeout 500");
  silent.close();
  out = Shell("curl -s -w ' %{http_code}' '" + proxy.Url() + "/rest/events'");
  EXPECT_TRUE(out.ends_with(" 500")) << out;
  EXPECT_NE(out.find("refused"), std::string::npos) << out;
}

}  // namespace
}  // namespace http_server
