// The daemon's resource services as its callers see them: against a scripted platform on
// loopback and against the local platform with a published folder.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <fstream>

#include "daemon_harness.h"
#include "service_listing.h"
#include "testing/fake_platform.h"
#include "testing/util.h"

namespace tarnwell_test {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using fennox_utils::Service;

// A platform record with Started at 1 and the fields not set here left at their defaults.
Service service(std::int64_t id, std::string subdomain) {
  Service s;
  s.Id = id;
  s.Subdomain = std::move(subdomain);
  s.Started = 1;
  return s;
}

// Unlike the IPC reply, the HTTP body is the listing itself, with no prefix and no "body" member
// to unwrap; no answer or bad JSON gives null.
json::value httpServices(int port) {
  auto answer = HttpRequest(port, "GET", "/services");
  if (!answer) return nullptr;
  boost::system::error_code ec;
  json::value v = json::parse(answer->body, ec);
  return ec ? json::value(nullptr) : v;
}


// Takes one daemon through an outage, recovery, a start, a stop and a restart, changing the
// scripted platform's answers before each step that depends on them.
TEST(Services, AgainstThePlatform) {
  fennox_utils::testing::FakePlatform platform;
  DaemonRoot d;
  d.Setup(d.dataDir.string());
  std::ofstream(d.dbDir / "tarnwell.json")
      << R"({"apiBaseUrl":")" << platform.BaseUrl() << R"(","serviceDomain":"example.test"})";

  // Unreachable at first: the daemon serves its control channels and retries every second.
  platform.Answer("POST", "/resources/services", {503, "oops"});
  int port = d.StartAndWait();
  EXPECT_THAT(HttpRequest(port, "GET", "/runtime")->body, ::testing::HasSubstr(R"("available":false)"));
  platform.SetServices({service(5, "five"), service(9, "nine")});
  // The expected order is by descending id, not the platform's order: 5, 9 comes back as "nine",
  // "five", and 7 later lands between them.
  json::array listed = waitForListing(d, {"nine", "five"});
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(httpServices(port), json::value(listed)) << "the same listing over both channels";
  EXPECT_EQ(listed[0].at("serve_path").as_string(), (d.dataDir / "nine.example.test").string());
  EXPECT_TRUE(WaitFor([&] {
    return HttpRequest(port, "GET", "/runtime")->body.find(R"("available":true)") !=
           std::string::npos;
  }));

  // Start and stop over the control API.
  std::string machine(json::parse(HttpRequest(port, "GET", "/runtime")->body)
                          .at("machine_code").as_string());
  // The path holds the daemon's own machine code, so it has to be read from /runtime before this
  // answer can be scripted.
  platform.Answer("POST", "/resource/" + machine + "/service/7/user/start",
                  {200, R"({"id":7,"subdomain":"seven","started":1})"});
  // Set before the start request, because the daemon fetches the list again as part of starting
  // and must find service 7 in it.
  platform.SetServices({service(5, "five"), service(7, "seven"), service(9, "nine")});
  auto started = HttpRequest(port, "POST", "/start",
                             R"({"service_id":7,"auth_cookie_name":"s","auth_cookie_value":"v"})",
                             "application/json");
  ASSERT_TRUE(started);
  EXPECT_EQ(started->status, 200) << started->body;
  waitForListing(d, {"nine", "seven", "five"});
  EXPECT_TRUE(fs::is_directory(d.dataDir / "seven.example.test"));
  // The last request is the list and not the start call, which shows that the reload came after
  // it.
  EXPECT_EQ(platform.Requests().back().path, "/resources/services");

  platform.Answer("POST", "/resource/" + machine + "/service/7/user/stop", {200, ""});
  platform.SetServices({service(5, "five"), service(9, "nine")});
  // The caller names only the subdomain, while the scripted path has id 7, so the daemon has to
  // map "seven" back to its id.
  auto stopped = HttpRequest(port, "POST", "/stop", R"({"subdomain":"seven"})", "application/json");
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->status, 200) << stopped->body;
  // Read again while the first daemon still runs: these are the ports the restarted one is
  // compared with.
  listed = waitForListing(d, {"nine", "five"});

  // A restarted daemon binds the same file-server ports again.
  d.KillAll();
  d.StartAndWait();
  json::array again = waitForListing(d, {"nine", "five"});
  ASSERT_EQ(again.size(), 2u);
  EXPECT_EQ(portOf(again[0]), portOf(listed[0]));
  EXPECT_EQ(portOf(again[1]), portOf(listed[1]));
}

TEST(Services, LocalPlatformPublishesAFolder) {
  DaemonRoot d;
  d.Setup(d.dataDir.string());
  // The space and capitals make the subdomain differ from the folder name: "My Photos" becomes
  // "my-photos".
  fs::path folder = d.root / "My Photos";
  fs::create_directories(folder);
  int port = d.StartAndWait();

  auto published = HttpRequest(port, "POST", "/local/publish",
                               R"({"folder":")" + folder.string() + R"("})", "application/json");
  ASSERT_TRUE(published);
  ASSERT_EQ(published->status, 200) << published->body;
  EXPECT_THAT(published->body, ::testing::HasSubstr(R"("subdomain":"my-photos")"));
  json::array listed = waitForListing(d, {"my-photos"});
  ASSERT_EQ(listed.size(), 1u);
  // A published folder is served in place, not from a directory under dataDir as the platform's
  // services are.
  EXPECT_EQ(listed[0].at("serve_path").as_string(), folder.string());
  EXPECT_EQ(listed[0].at("local_mount"), true);
  EXPECT_THAT(std::string(listed[0].at("nfs_listen_address").as_string()),
              ::testing::StartsWith("127.0.0.1:"));
  auto fileServer = HttpExchange(
      std::stoi(portOf(listed[0])),
      "GET /api/resources/ HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(fileServer) << "the file-server port answers";
  EXPECT_EQ(fileServer->status, 200) << fileServer->body;
  EXPECT_THAT(fileServer->body, ::testing::HasSubstr(R"("name":"My Photos")"));
  {
    // The temporary stream closes at the end of this statement, so the text is on disk before
    // nfs-cat reads it.
    std::ofstream(folder / "hello.txt") << "hello over nfs\n";
    std::string nfsPort(listed[0].at("nfs_listen_address").as_string());
    nfsPort = nfsPort.substr(nfsPort.rfind(':') + 1);
    // Giving both ports spares libnfs the portmapper lookup, and one port serves both protocols.
    // With 2>&1 an nfs-cat error shows up in the compared text.
    EXPECT_EQ(core::testing::Shell("nfs-cat 'nfs://127.0.0.1/hello.txt?version=3&nfsport=" + nfsPort +
                            "&mountport=" + nfsPort + "&auto-traverse-mounts=0' 2>&1"),
              "hello over nfs\n")
        << "the folder is exported on its NFS port";
  }

  auto bad = HttpRequest(port, "POST", "/local/publish", R"({"folder":"relative"})",
                         "application/json");
  EXPECT_EQ(bad->status, 400);

  d.KillAll();
  // The control port is taken anew, since the unpublish request below goes to the restarted
  // daemon.
  port = d.StartAndWait();
  json::array again = waitForListing(d, {"my-photos"});
  ASSERT_EQ(again.size(), 1u) << "publishing survives a restart";
  EXPECT_EQ(portOf(again[0]), portOf(listed[0]));

  auto unpublished = HttpRequest(port, "POST", "/local/unpublish",
                                 R"({"folder":")" + folder.string() + R"("})", "application/json");
  ASSERT_TRUE(unpublished);
  EXPECT_EQ(unpublished->status, 200) << unpublished->body;
  // An empty expectation is met only by an empty array; a null reply keeps the wait going.
  waitForListing(d, {});
  d.KillAll();
  d.StartAndWait();
  // Waits until the platform is reported available, because an empty listing before that could
  // merely mean that the services were not loaded yet.
  EXPECT_TRUE(WaitFor([&] {
    return HttpRequest(d.ControlPort(), "GET", "/runtime")->body.find(R"("available":true)") !=
           std::string::npos;
  }));
  EXPECT_EQ(ipcServices(d), json::array()) << "unpublishing survives a restart";
}

}  // namespace
}  // namespace tarnwell_test
