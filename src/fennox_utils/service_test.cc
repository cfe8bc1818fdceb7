/*
 * Drives the HTTPS platform provider against a scripted fake server. Each test sets an answer for
 * a method and path, makes a call, then inspects both the result and the request the fake
 * recorded. Between them they cover which calls look at the status, how bodies are decoded, and
 * how transport failures are reported. A later answer for the same path takes effect for the calls
 * after it.
 */
#include "fennox_utils/service.h"

#include <gtest/gtest.h>

#include "testing/fake_platform.h"

namespace fennox_utils {
namespace {

using namespace std::chrono_literals;
using testing::FakePlatform;

const Cookie kCookie{"session", "abc"};

class PlatformTest : public ::testing::Test {
 protected:
  FakePlatform fake;
  // The extra slash checks that a base address ending in one still gives request paths with a
  // single leading slash. The fake is declared first because its address is needed here.
  std::unique_ptr<Platform> platform = NewHttpPlatform(fake.BaseUrl() + "/", "example.test");
};

TEST_F(PlatformTest, Registration) {
  // A 500 with a valid empty array must still count as success, since registration decodes the
  // body whatever the status.
  fake.Answer("POST", "/resources/services", {500, "[]"});
  auto list = platform->PostResourceServices("M", "darwin", "D", "H");
  ASSERT_TRUE(list) << "the status is not looked at: " << list.error().text();
  EXPECT_TRUE(list->empty());
  auto req = fake.Requests().at(0);
  // The body is compared as text, so the order of the keys counts as well as their values.
  EXPECT_EQ(req.body, R"({"hostname":"H","machine_code":"M","os":"darwin","syncthing_peer_id":"D"})");
  EXPECT_EQ(req.contentType, "application/json");
  EXPECT_EQ(req.cookie, "");

  // Valid JSON of the wrong shape: an object where an array of services is expected is an error,
  // not an empty list.
  fake.Answer("POST", "/resources/services", {200, "{}"});
  EXPECT_FALSE(platform->PostResourceServices("M", "darwin", "D", "H"));
  fake.Answer("POST", "/resources/services", {200, R"([{"id":9,"subdomain":"s"}])"});
  EXPECT_EQ(platform->PostResourceServices("M", "darwin", "D", "H")->at(0).Id, 9);
}

TEST_F(PlatformTest, UserCallsAndTheirStatuses) {
  fake.Answer("POST", "/resource/M/service/7/user/start", {403, R"({"id":7})"});
  auto refused = platform->StartService("M", 7, kCookie);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "Forbidden");

  // The 200 passes the status check, so the failure comes from decoding the empty body.
  fake.Answer("POST", "/resource/M/service/7/user/start", {200, ""});
  auto empty = platform->StartService("M", 7, kCookie);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text(), "unexpected end of JSON input");

  fake.Answer("POST", "/resource/M/service/7/user/start", {200, R"({"id":7,"started":1})"});
  EXPECT_EQ(platform->StartService("M", 7, kCookie)->Started, 1);
  EXPECT_EQ(fake.Requests().back().cookie, "session=abc");

  // Resume returns no record, so a body that is not JSON does no harm.
  fake.Answer("POST", "/resource/M/service/7/user/resume", {200, "anything"});
  EXPECT_TRUE(platform->PauseOrResumeService(false, "M", 7, kCookie));
  EXPECT_EQ(fake.Requests().back().path, "/resource/M/service/7/user/resume");

  fake.Answer("POST", "/resource/M/service/7/user/update", {200, ""});
  EXPECT_TRUE(platform->UpdateService("M", 7, "New \"name\"", kCookie));
  EXPECT_EQ(fake.Requests().back().body, R"({"name":"New \"name\""})");

  // 599 has no reason phrase, so the error text is empty; callers must test the result itself, not
  // its text.
  fake.Answer("POST", "/resource/M/service/7/user/stop", {599, ""});
  auto odd = platform->StopService("M", 7, kCookie);
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().text(), "") << "a status without a reason phrase";
  EXPECT_FALSE(platform->PauseOrResumeService(true, "M", 7, kCookie)) << "unscripted: 404";
  EXPECT_EQ(fake.Requests().back().path, "/resource/M/service/7/user/pause");

  fake.Answer("GET", "/resource/M/service/7/detail", {404, R"({"id":7,"name":"n"})"});
  EXPECT_EQ(platform->GetServiceDetail("M", 7)->Name, "n") << "the status is not looked at";

  // A line break in a cookie value would end the header and begin another, so the call must fail
  // as kInvalid.
  auto bad = platform->StopService("M", 7, Cookie{"a", "b\r\nX-Evil: 1"});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().IsKind(core::ErrorKind::kInvalid));
}

TEST_F(PlatformTest, TransportFailures) {
  // Both timeouts are 200 ms while the answer below is held for 1 s, so the client has to give up
  // first.
  auto slow = NewHttpPlatform(fake.BaseUrl(), "example.test", {200ms, 200ms});
  fake.Answer("POST", "/resources/services", {200, "[]", 1s});
  auto timedOut = slow->PostResourceServices("M", "linux", "D", "H");
  ASSERT_FALSE(timedOut);
  EXPECT_TRUE(timedOut.error().IsKind(core::ErrorKind::kTimeout)) << timedOut.error().text();

  // One byte over the limit, and all blanks, so the error must be about size rather than JSON.
  fake.Answer("POST", "/resources/services", {200, std::string(kMaxResponseBody + 1, ' ')});
  auto huge = platform->PostResourceServices("M", "linux", "D", "H");
  ASSERT_FALSE(huge);
  EXPECT_NE(huge.error().text().find("response body too large"), std::string::npos);

  int port;
  {
    FakePlatform gone;
    port = std::stoi(gone.BaseUrl().substr(gone.BaseUrl().rfind(':') + 1));
  }
  auto unreachable = NewHttpPlatform("http://127.0.0.1:" + std::to_string(port), "x")
                         ->StartService("M", 1, kCookie);
  ASSERT_FALSE(unreachable);
  EXPECT_TRUE(unreachable.error().IsKind(core::ErrorKind::kUnavailable));
  // The error text must name the method and the quoted address, so that a log line shows which
  // request failed.
  EXPECT_NE(unreachable.error().text().find("POST \"http://127.0.0.1:"), std::string::npos);
}

}  // namespace
}  // namespace fennox_utils
