// A published folder's file service as its outside callers use it: the sync engine's own web
// interface reached through the service's proxy with the key the service hands out, and a share
// link described and downloaded with curl by a visitor who has nothing but the link.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <filesystem>
#include <fstream>
#include <string>

#include "daemon_harness.h"
#include "service_listing.h"
#include "testing/util.h"

namespace tarnwell_test {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using core::testing::Shell;

class FileService : public ::testing::Test {
 protected:
  void start() {
    d_.Setup(d_.dataDir.string());
    folder_ = d_.root / "shared";
    fs::create_directories(folder_);
    std::ofstream(folder_ / "notes.txt") << "notes\n";
    std::string port = PublishFolder(d_, d_.StartAndWait(), folder_, "shared");
    ASSERT_FALSE(port.empty());
    port_ = std::stoi(port);
  }
  void TearDown() override { d_.KillAll(); }

  // curl with no credentials of any kind: the body, then " " and the status.
  std::string curl(const std::string& path, const std::string& extra = "") {
    return Shell("curl -s --max-time 30 -w ' %{http_code}' " + extra + " 'http://127.0.0.1:" +
                 std::to_string(port_) + path + "'");
  }

  DaemonRoot d_;
  fs::path folder_;
  int port_ = 0;
};

// The engine the daemon supervises answers through the proxy, with the key from
// /api/syncthing-key, and refuses without it: the proxy adds no credentials of its own.
TEST_F(FileService, SyncthingThroughTheProxy) {
  if (!fs::exists("/usr/bin/syncthing")) GTEST_SKIP() << "syncthing is not installed";
  d_.InstallEngine(fs::path(TARNWELL_SOURCE_DIR) / "scripts/syncthing-wrapper");
  start();
  std::string keyAnswer = curl("/api/syncthing-key");
  ASSERT_TRUE(keyAnswer.ends_with(" 200")) << keyAnswer;
  std::string key(json::parse(keyAnswer.substr(0, keyAnswer.rfind(' '))).at("key").as_string());
  ASSERT_FALSE(key.empty());

  std::string status;
  ASSERT_TRUE(WaitFor([&] {
    status = curl("/api/syncthing/rest/system/status", "-H 'X-API-Key: " + key + "'");
    return status.ends_with(" 200");
  }, std::chrono::seconds(30))) << status;
  json::value parsed = json::parse(status.substr(0, status.rfind(' ')));
  EXPECT_FALSE(parsed.at("myID").as_string().empty()) << status;
  std::string config = curl("/api/syncthing/rest/config/gui", "-H 'X-API-Key: " + key + "'");
  EXPECT_NE(config.find("\"apiKey\""), std::string::npos) << config;
  EXPECT_EQ(curl("/api/syncthing/rest/system/ping", "-X POST -H 'X-API-Key: " + key + "'"),
            "{\n  \"ping\": \"pong\"\n}\n 200");
  EXPECT_TRUE(curl("/api/syncthing/rest/system/status").ends_with(" 403"));
}

// The link's password guards the description and the download; the visitor needs nothing else.
TEST_F(FileService, PublicShareForAnAnonymousVisitor) {
  start();
  std::string created = curl("/api/share/notes.txt", "-X POST");
  ASSERT_TRUE(created.ends_with(" 200")) << created;
  json::value link = json::parse(created.substr(0, created.rfind(' ')));
  std::string hash(link.at("hash").as_string()), pass(link.at("pass").as_string());

  EXPECT_EQ(curl("/api/public/share/" + hash), R"({"error_code":"1","msg":"password error"} 200)");
  EXPECT_EQ(curl("/api/public/share/" + hash + "?pass=wrong"),
            R"({"error_code":"1","msg":"password error"} 200)");
  std::string described = curl("/api/public/share/" + hash + "/notes.txt?pass=" + pass);
  ASSERT_TRUE(described.ends_with(" 200")) << described;
  EXPECT_EQ(json::parse(described.substr(0, described.rfind(' '))).at("name"), "notes.txt");
  EXPECT_TRUE(curl("/api/public/share/nothere1?pass=" + pass).ends_with(" 404"));
  EXPECT_TRUE(curl("/api/public/share/..%2F..%2F?pass=" + pass).ends_with(" 404"));

  // The download asks for the same password; a shared folder comes as an archive unzip accepts.
  EXPECT_EQ(curl("/api/public/dl/" + hash), "403 Forbidden 403");
  EXPECT_EQ(curl("/api/public/dl/" + hash + "?pass=" + pass), "notes\n 200");
  fs::create_directories(folder_ / "album");
  std::ofstream(folder_ / "album" / "a.txt") << "a\n";
  std::string album = curl("/api/share/album", "-X POST");
  ASSERT_TRUE(album.ends_with(" 200")) << album;
  json::value albumLink = json::parse(album.substr(0, album.rfind(' ')));
  std::string zip = (d_.root / "album.zip").string();
  EXPECT_EQ(curl("/api/public/dl/" + std::string(albumLink.at("hash").as_string()) + "?pass=" +
                     std::string(albumLink.at("pass").as_string()),
                 "-o " + zip),
            " 200");
  std::string tested = Shell("unzip -t " + zip + " 2>&1");
  EXPECT_NE(tested.find("testing: album/a.txt"), std::string::npos) << tested;
  EXPECT_NE(tested.find("No errors detected"), std::string::npos) << tested;
}

}  // namespace
}  // namespace tarnwell_test
