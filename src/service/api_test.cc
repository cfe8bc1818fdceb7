/*
 * Calls the control API's handler directly, without a socket, and checks status, headers and body.
 * A fake registry stands behind the Instance: it writes down each start or stop as one line of
 * text and returns a preset result. Each request runs to its end on an io_context of its own, so a
 * test can look at the recorded calls as soon as the answer is there.
 */
#include "service/api.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>

#include <gtest/gtest.h>

#include "http_server/request.h"
#include "http_server/response.h"
#include "http_server/string_reader.h"

namespace service {
namespace {

namespace asio = boost::asio;

// Records what the control API asks of the registry.
class FakeServices : public ServiceControl {
 public:
  boost::json::array getServices() override {
    // The ids are out of order on purpose, so the listing test would notice if the API sorted
    // them.
    return boost::json::array{boost::json::object{{"id", 9}}, boost::json::object{{"id", 5}}};
  }
  core::Result<void> startService(std::int64_t id, const std::string& servePath,
                                  const std::string& cookieName,
                                  const std::string& cookieValue) override {
    // Arguments are joined by single spaces, so empty ones show up as trailing spaces: id 0 with
    // three empty strings gives "start 0" followed by three spaces.
    calls.push_back("start " + std::to_string(id) + " " + servePath + " " + cookieName + " " +
                    cookieValue);
    return result;
  }
  core::Result<void> stopService(const std::string& subdomain, const std::string& cookieName,
                                 const std::string& cookieValue) override {
    calls.push_back("stop " + subdomain + " " + cookieName + " " + cookieValue);
    return result;
  }

  std::vector<std::string> calls;
  // Default-constructed this means success. A test assigns an error to make both start and stop
  // fail.
  core::Result<void> result;
};

class ApiTest : public ::testing::Test {
 protected:
  ApiTest() {
    instance.services = &services;
    handler = newApi(instance, "tarnwell.local");
  }

  http_server::Response call(const std::string& method, const std::string& target,
                             const std::string& contentType = {}, const std::string& body = {}) {
    http_server::Request req(method, target);
    // A loopback literal passes the host check. Another host outside the service domain would get
    // 403 before any route is tried.
    req.SetHost("127.0.0.1:8123");
    if (!contentType.empty()) req.Header().Set("Content-Type", contentType);
    req.SetContentLength(body.size());
    req.SetBody(std::make_unique<http_server::StringReader>(body));
    http_server::Response res;
    asio::io_context ctx;
    // The handler receives references, so `req` and `res` must outlive ctx.run(). Only that call
    // drives the coroutine, which is why get() comes after it. get() also rethrows whatever the
    // handler threw.
    auto done = asio::co_spawn(ctx, handler(req, res), asio::use_future);
    ctx.run();
    done.get();
    return res;
  }

  // Members are destroyed in reverse order, so the handler goes before the instance it refers to.
  Instance instance;
  FakeServices services;
  http_server::Handler handler;
};

TEST_F(ApiTest, StartAndStopBindTheirBodies) {
  struct Case {
    std::string target, contentType, body;
    int status;
    std::string call;  // what reached the registry, empty for none
  };
  // The accepted bodies show the binding rules: the unknown key "more" is ignored, missing keys
  // and null leave empty values, and the form text "%2Fy+z" arrives as "/y z". The refused ones
  // cover a missing or foreign content type, wrong value types, a body that is not an object,
  // broken JSON and a form number that does not parse.
  std::vector<Case> cases{
      {"/start", "application/json",
       R"({"service_id":42,"serve_path":"/x","auth_cookie_name":"n","auth_cookie_value":"v","more":1})",
       200, "start 42 /x n v"},
      {"/start", "application/json; charset=utf-8", "{}", 200, "start 0   "},
      {"/start", "application/x-www-form-urlencoded", "service_id=7&serve_path=%2Fy+z", 200,
       "start 7 /y z  "},
      {"/stop", "application/json", R"({"subdomain":"abc","auth_cookie_value":null})", 200,
       "stop abc  "},
      {"/start", "", "{}", 400, ""},
      {"/start", "text/plain", "{}", 400, ""},
      {"/start", "application/json", R"({"service_id":"42"})", 400, ""},
      {"/start", "application/json", R"({"service_id":1.5})", 400, ""},
      {"/stop", "application/json", "[]", 400, ""},
      {"/stop", "application/json", "{", 400, ""},
      {"/start", "application/x-www-form-urlencoded", "service_id=x", 400, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + " " + c.contentType + " " + c.body);
    // The fake is shared by all cases, so earlier calls must not be left over for the comparison
    // below.
    services.calls.clear();
    auto res = call("POST", c.target, c.contentType, c.body);
    EXPECT_EQ(res.Status(), c.status);
    EXPECT_EQ(res.Header().Get("Connection"), "close");
    if (c.status == 200) {
      EXPECT_EQ(res.Body(), "OK");
    }
    if (c.status == 400) {
      EXPECT_FALSE(res.Body().empty()) << "the parser's complaint";
    }
    // A body that fails to bind must not reach the registry at all.
    if (c.call.empty()) {
      EXPECT_TRUE(services.calls.empty());
    } else {
      EXPECT_EQ(services.calls, std::vector<std::string>{c.call});
    }
  }
}

TEST_F(ApiTest, RegistryFailureIs500WithItsText) {
  // The empty object "{}" binds without error, so the 500 can only come from the registry's
  // result.
  services.result = core::Fail(core::ErrorKind::kUnavailable, "Service Unavailable");
  for (const std::string target : {"/start", "/stop"}) {
    auto res = call("POST", target, "application/json", "{}");
    EXPECT_EQ(res.Status(), 500);
    EXPECT_EQ(res.Body(), "Service Unavailable");
  }
}

TEST_F(ApiTest, ServicesListing) {
  auto res = call("GET", "/services");
  EXPECT_EQ(res.Status(), 200);
  EXPECT_EQ(res.Header().Get("Content-Type"), "application/json");
  EXPECT_EQ(res.Body(), R"([{"id":9},{"id":5}])");
}

TEST_F(ApiTest, RuntimeRecordBeforeAndAfterTheFirstLoad) {
  instance.runtime = std::chrono::system_clock::now();
  instance.runtimeSteady = std::chrono::steady_clock::now();
  instance.machineCode = "m";
  instance.dataDir = "/d";
  auto before = boost::json::parse(call("GET", "/runtime").Body()).as_object();
  std::vector<std::string> keys;
  // The keys are collected before operator[] is used, since that would insert a missing key and
  // hide its absence.
  for (const auto& kv : before) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"start_at", "runtime", "available", "startupms",
                                            "machine_code", "data_dir"}));
  EXPECT_EQ(before["available"], false);
  EXPECT_EQ(before["startupms"], 0);

  // Changed after the handler was built: it has to read the live instance on each request, not a
  // copy from construction.
  instance.available = true;
  instance.startupms = 1234;
  auto after = boost::json::parse(call("GET", "/runtime").Body()).as_object();
  EXPECT_EQ(after["available"], true);
  EXPECT_EQ(after["startupms"], 1234);
  EXPECT_EQ(after["machine_code"], "m");
  EXPECT_EQ(after["data_dir"], "/d");
}

TEST_F(ApiTest, PingAnswersEveryMethodAndUnknownPathsAre404) {
  for (const std::string method : {"GET", "POST", "PUT"}) {
    auto res = call(method, "/fennox/tarnwell/service/ping");
    EXPECT_EQ(res.Status(), 200) << method;
    EXPECT_EQ(res.Body(), ".fennox.tarnwell.service.pong");
  }
  auto missing = call("GET", "/nothing");
  EXPECT_EQ(missing.Status(), 404);
  // The closing header is also expected when no route matches, so the wrapper has to cover the
  // router's own answers.
  EXPECT_EQ(missing.Header().Get("Connection"), "close");
}

}  // namespace
}  // namespace service
