/*
 * Checks the host and origin rules with tables of accepted and refused values, then runs the
 * middleware in front of a real router. There each case builds a fresh Request and Response,
 * spawns the shared handler on its own io_context and runs it to completion before reading the
 * status and body. The body "routed" shows that a request got through to a route.
 */
#include "http_server/host_origin.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include "http_server/router.h"

namespace http_server {
namespace {

constexpr char kDomain[] = "tarnwell.local";

// The refused rows pin down the parsing limits: short and hexadecimal IPv4 forms, an unclosed
// bracket, text after a bracket, an empty or non-numeric port, and the domain without a dot before
// it or at the front of a longer name.
TEST(HostOriginTest, HostTable) {
  struct Case {
    const char* host;
    bool allowed;
  } cases[] = {
      {"127.0.0.1", true},
      {"127.0.0.1:8123", true},
      {"127.45.6.7:80", true},
      {"[::1]", true},
      {"[::1]:8123", true},
      {"[::ffff:127.0.0.1]:8123", true},
      {"localhost", true},
      {"LocalHost:8123", true},
      {"localhost.:8123", true},
      {"tarnwell.local", true},
      {"abc.tarnwell.local:443", true},
      {"a.b.TARNWELL.LOCAL", true},
      // DNS rebinding: a foreign name that resolves to 127.0.0.1.
      {"rebind.attacker.example:8123", false},
      {"localhost.attacker.example", false},
      {"eviltarnwell.local", false},
      {"tarnwell.local.attacker.example", false},
      {"", false},
      {"127.1", false},
      {"0x7f.0.0.1", false},
      {"128.0.0.1", false},
      {"10.0.0.5:8123", false},
      {"[::2]:80", false},
      {"[::1", false},
      {"[::1]x", false},
      {"127.0.0.1:", false},
      {"127.0.0.1:80x", false},
      {"localhost:8123:1", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AllowedHost(c.host, kDomain), c.allowed) << c.host;
  }
}

TEST(HostOriginTest, OriginTable) {
  struct Case {
    const char* origin;
    bool allowed;
  } cases[] = {
      {"http://127.0.0.1:8123", true},
      {"http://localhost", true},
      {"https://abc.tarnwell.local", true},
      {"HTTP://[::1]:8123", true},
      {"https://attacker.example", false},
      {"http://127.0.0.1.attacker.example", false},
      {"null", false},
      {"file://", false},
      {"chrome-extension://abcdef", false},
      {"http://", false},
      {"http://attacker.example@127.0.0.1", false},
      {"http://127.0.0.1/path", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AllowedOrigin(c.origin, kDomain), c.allowed) << c.origin;
  }
}

// The middleware over a router: refused requests never reach routing; exempt prefixes are
// matched on the cleaned path by whole segments.
TEST(HostOriginTest, MiddlewareRefusesBeforeRouting) {
  Router router;
  HostOriginOptions options;
  // One prefix ends in a slash and one does not, to show that both spellings cover whole segments.
  // serviceDomain keeps its default.
  options.exemptPrefixes = {"/p2p", "/sync/"};
  router.Use(HostOriginCheck(options));
  auto ok = [](Request&, Response& res) -> asio::awaitable<void> {
    res.SetBody("routed");
    co_return;
  };
  router.Any("/api/x", ok);
  router.Any("/p2p/x", ok);
  router.Any("/sync", ok);
  router.Any("/p2px", ok);
  Handler handler = router.Build();

  // In the last two rows "/p2px" shares characters but no whole segment with "/p2p", and
  // "/p2p/../api/x" cleans to "/api/x", so neither is exempt and the foreign host gives 403.
  struct Case {
    const char* target;
    const char* host;
    const char* origin;  // nullptr: no Origin header
    int status;
  } cases[] = {
      {"/api/x", "127.0.0.1:8123", nullptr, 200},
      {"/api/x", "localhost:8123", "http://localhost:8123", 200},
      {"/api/x", "rebind.attacker.example:8123", nullptr, 403},
      {"/api/x", "127.0.0.1:8123", "https://attacker.example", 403},
      {"/api/x", "127.0.0.1:8123", "null", 403},
      {"/nowhere", "rebind.attacker.example", nullptr, 403},  // before the router's 404
      {"/p2p/x", "peer.example", "https://attacker.example", 200},
      {"/sync", "peer.example", nullptr, 200},
      {"/p2px", "peer.example", nullptr, 403},
      {"/p2p/../api/x", "peer.example", nullptr, 403},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.target) + " " + c.host);
    Request req;
    req.SetMethod("POST");
    ASSERT_TRUE(req.SetTarget(c.target));
    // The name check reads Host(), while the header list is only searched for repeats, so no Host
    // field is needed here.
    req.SetHost(c.host);
    if (c.origin) req.Header().Set("Origin", c.origin);
    Response res;
    asio::io_context ctx;
    // The coroutine runs inside run(), which returns once no work is left. Rethrowing lets an
    // exception from the handler surface there and fail the test; ignoring it would hide the
    // cause.
    asio::co_spawn(ctx, handler(req, res), [](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
    });
    ctx.run();
    EXPECT_EQ(res.Status(), c.status);
    EXPECT_EQ(res.Body(), c.status == 200 ? "routed" : "403 Forbidden");
  }

  // A second Host or Origin is refused on every path, exempt ones too, even when both values
  // would pass one by one.
  struct Twice {
    const char* target;
    const char* name;
    const char* first;
    const char* second;
  } twice[] = {
      {"/api/x", "Host", "127.0.0.1:8123", "rebind.attacker.example"},
      {"/api/x", "Host", "127.0.0.1:8123", "127.0.0.1:8123"},
      {"/api/x", "Origin", "http://localhost:8123", "https://attacker.example"},
      {"/p2p/x", "Host", "peer.example", "127.0.0.1"},
      {"/sync", "Origin", "http://localhost", "http://localhost"},
  };
  for (const Twice& t : twice) {
    SCOPED_TRACE(std::string(t.target) + " " + t.name + " " + t.second);
    Request req;
    req.SetMethod("GET");
    ASSERT_TRUE(req.SetTarget(t.target));
    // SetHost leaves the header list alone, so the two Add calls below give exactly two fields of
    // that name. In the Origin rows the host is a loopback address, which leaves the repeated
    // header as the reason for refusal.
    req.SetHost(t.name == std::string("Host") ? t.first : "127.0.0.1");
    req.Header().Add(t.name, t.first);
    req.Header().Add(t.name, t.second);
    Response res;
    asio::io_context ctx;
    asio::co_spawn(ctx, handler(req, res), [](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
    });
    ctx.run();
    EXPECT_EQ(res.Status(), 400);
    EXPECT_EQ(res.Body(), std::string("400 Bad Request: more than one ") + t.name + " header");
  }
}

}  // namespace
}  // namespace http_server
