// The top-level dispatch and the request wrappers, driven with requests built in memory.
#include <gtest/gtest.h>

#include <stdexcept>

#include "filemanager/handler.h"
#include "filemanager/pipeline.h"
#include "http_server/request.h"
#include "http_server/response.h"
#include "testing/util.h"

namespace filemanager {
namespace {

using core::testing::RunTask;
using core::testing::TempDir;
using http_server::Request;
using http_server::Response;

// Gives each test a fresh database in its own directory. The handler and env_ share one store and
// service, so a test can drive the full dispatch through handler_ or a single wrapper through
// env_, and check the outcome in store_.
class DispatchTest : public ::testing::Test {
 protected:
  DispatchTest() {
    db_ = std::move(OpenDatabase(tmp_.path() + "/fm.db").value());
    store_ = std::move(NewStorage(*db_).value());
    Settings s;
    s.Key = std::string(64, 'k');
    EXPECT_TRUE(store_->Settings->Save(s));
    User admin;
    admin.Username = "admin";
    admin.Password = "hash";
    admin.Scope = ".";
    admin.Perm.Admin = true;
    EXPECT_TRUE(store_->Users->Save(admin));
    fennox_utils::Service service;
    service.Subdomain = "sub";
    // Non-zero, so that of the two conditions in the "/sync" gate only the settings switch is left
    // to refuse.
    service.Version.Webdav = 1;
    env_ = std::make_shared<HandlerEnv>();
    env_->service = std::make_shared<fennox_utils::SharedService>(service);
    env_->store = store_.get();
    env_->servePath = tmp_.path();

    NewHandlerArgs args;
    args.p2pWebdavRouteRegexp = "^/p2p/sub(/.*)?$";
    args.p2pWebdavHandler = std::make_shared<webdav::Handler>();
    args.service = env_->service;
    args.store = store_.get();
    args.servePath = tmp_.path();
    args.lockSystem = webdav::NewMemLS();
    args.recycleBin = ".RecycleTrashBin";
    args.serviceDomain = "tarnwell.local";
    handler_ = NewHandler(std::move(args));
  }

  // Runs one request through h: status and body.
  static std::pair<int, std::string> Serve(const http_server::Handler& h, Request& req) {
    Response res;
    RunTask([&]() -> asio::awaitable<void> { co_await h(req, res); });
    return {res.Status(), res.Body()};
  }
  std::pair<int, std::string> Get(const std::string& target, const std::string& remote,
                                  const std::string& host = "127.0.0.1:80") {
    Request req("GET", target);
    req.SetRemoteAddr(remote);
    req.SetHost(host);
    req.Header().Set("Host", host);
    return Serve(handler_, req);
  }

  // Members are destroyed in reverse order: the handler goes before the store it points to, the
  // store before its database, and the database before the directory holding its file.
  TempDir tmp_;
  std::unique_ptr<core::KvStore> db_;
  std::unique_ptr<Storage> store_;
  std::shared_ptr<HandlerEnv> env_;
  http_server::Handler handler_;
};

TEST_F(DispatchTest, AdmitsLoopbackOnly) {
  const std::pair<int, std::string> forbidden{403, "Forbidden"};
  EXPECT_EQ(Get("/api/settings", "127.0.0.1:5000").first, 200);
  // An IPv4 loopback address mapped into IPv6 counts as loopback too.
  EXPECT_EQ(Get("/api/settings", "[::ffff:127.0.0.1]:5000").first, 200);
  // Being on the local network is not enough, whether by a private IPv4 address or a link-local
  // IPv6 one.
  EXPECT_EQ(Get("/api/settings", "192.168.1.20:5000"), forbidden);
  EXPECT_EQ(Get("/api/settings", "[fe80::1]:5000"), forbidden);
  // "/p2p" is judged on the normalised path: these never reach an admin route from the network.
  EXPECT_EQ(Get("/p2p/../api/settings", "192.168.1.20:5000"), forbidden);
  // The escaped dots are decoded before cleaning, so the path becomes "/api/settings" and falls
  // through to the loopback test.
  EXPECT_EQ(Get("/p2p/%2e%2e/api/settings", "192.168.1.20:5000"), forbidden);
  EXPECT_EQ(Get("/p2p/api/settings", "192.168.1.20:5000").first, 404);  // routed, no such route
}

TEST_F(DispatchTest, LoopbackRequestsFromWebPagesAreRefused) {
  // The peer is loopback but the Host is foreign, as happens when a web page's own domain name is
  // made to resolve to this machine.
  EXPECT_EQ(Get("/api/settings", "127.0.0.1:5000", "evil.example").first, 403);
  EXPECT_EQ(Get("/api/settings", "127.0.0.1:5000", "sub.tarnwell.local").first, 200);
  Request req("POST", "/api/webdav-enable");
  req.SetRemoteAddr("127.0.0.1:5000");
  req.SetHost("127.0.0.1:80");
  // The Host is acceptable here, so the refusal must come from the Origin alone.
  req.Header().Set("Origin", "https://evil.example");
  EXPECT_EQ(Serve(handler_, req).first, 403);
  // The status alone would not prove that the route never ran; the unchanged setting does.
  EXPECT_FALSE(store_->Fennox->Get()->EnableWebdav);
}

TEST_F(DispatchTest, SyncGateAndItsPattern) {
  Request sync("PROPFIND", "/sync/");
  sync.SetRemoteAddr("192.168.1.20:5000");
  Response res;
  RunTask([&]() -> asio::awaitable<void> { co_await handler_(sync, res); });
  EXPECT_EQ(res.Status(), 403);
  EXPECT_EQ(res.Body(), "Forbidden");
  EXPECT_EQ(res.Header().Get("Connection"), "close");
  // "/sync" followed by a query is not the WebDAV endpoint.
  EXPECT_EQ(Get("/sync?x=1", "127.0.0.1:1").first, 404);
  // From the network the same target fails the loopback test as well, so it ends in the final 403
  // and not in the router's 404.
  EXPECT_EQ(Get("/sync?x=1", "192.168.1.20:1").first, 403);
}

TEST_F(DispatchTest, WrapperAnswersAndSurvivesExceptions) {
  auto ok = handle([](Request&, Response&, data&) -> asio::awaitable<Answer> { co_return answer(200); },
                   "", env_);
  Request req("GET", "/x");
  EXPECT_EQ(Serve(ok, req), (std::pair<int, std::string>{200, "200 OK"}));

  auto failing = handle([](Request&, Response&, data&) -> asio::awaitable<Answer> {
    // Status 0 tells the wrapper to write nothing, even with an error attached, so the response
    // keeps its default 200 and empty body.
    co_return answer(0, core::Error(core::ErrorKind::kInternal, "written anyway"));
  }, "", env_);
  EXPECT_EQ(Serve(failing, req), (std::pair<int, std::string>{200, ""}));

  auto throwing = handle([](Request&, Response& res, data&) -> asio::awaitable<Answer> {
    // Set before the throw to show that the wrapper leaves an already chosen status in place.
    res.SetStatus(202);
    throw std::runtime_error("boom");
    // Never reached, but it makes the lambda a coroutine, so the exception is raised inside the
    // awaited task and not by the plain call.
    co_return answer(500);
  }, "", env_);
  EXPECT_EQ(Serve(throwing, req), (std::pair<int, std::string>{202, ""}));

  auto prefixed = handle([](Request& r, Response& res, data&) -> asio::awaitable<Answer> {
    res.SetBody(r.Path());
    co_return answer(0);
  }, "/api/x", env_);
  // Shows two rounds of decoding: "%2541" becomes "%41", which becomes "A". The prefix is removed
  // as well, leaving "/aA.txt".
  Request inside("GET", "/api/x/a%2541.txt");
  EXPECT_EQ(Serve(prefixed, inside).second, "/aA.txt");
  Request outside("GET", "/api/y");
  EXPECT_EQ(Serve(prefixed, outside), (std::pair<int, std::string>{404, "404 Page not found"}));
}

TEST_F(DispatchTest, TackleNeedsPeerOrShareCredentials) {
  // A refusal by tackle also has status 200, with an empty body, so this flag is what shows
  // whether the inner function ran.
  bool ran = false;
  auto h = tackle([&](Request&, Response&, data&) -> asio::awaitable<Answer> {
    ran = true;
    co_return answer(200);
  }, "/p2p/api/test", env_);
  ASSERT_TRUE(store_->Fennox->SetP2pUserPass("peer", "pw"));
  Request none("GET", "/p2p/api/test/a.txt");
  EXPECT_EQ(Serve(h, none), (std::pair<int, std::string>{200, ""}));
  EXPECT_FALSE(ran);
  Request query("GET", "/p2p/api/test/a.txt?username=peer&password=pw");
  EXPECT_EQ(Serve(h, query).second, "200 OK");
  EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace filemanager
