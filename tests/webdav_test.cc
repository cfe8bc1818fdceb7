// The daemon's "/sync/" WebDAV endpoint as standard clients use it: a folder published on the
// local platform, its WebDAV switched on, reached with litmus, cadaver and curl.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "daemon_harness.h"
#include "service_listing.h"
#include "testing/util.h"

namespace tarnwell_test {
namespace {

namespace fs = std::filesystem;
using core::testing::Shell;

class SyncWebdav : public ::testing::Test {
 protected:
  void SetUp() override {
    d_.Setup(d_.dataDir.string());
    folder_ = d_.root / "shared";
    std::string port = PublishFolder(d_, d_.StartAndWait(), folder_, "shared");
    ASSERT_FALSE(port.empty());
    port_ = std::stoi(port);
    ASSERT_EQ(EnableSyncWebdav(port_), "");
  }
  void TearDown() override { d_.KillAll(); }

  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

  DaemonRoot d_;
  fs::path folder_;
  int port_ = 0;
};

// Every litmus suite, one run each (litmus skips the suites after one that failed): all pass,
// without a warning.
TEST_F(SyncWebdav, Litmus) {
  if (Shell("command -v litmus").empty()) GTEST_SKIP() << "litmus is not installed (scripts/install-deps installs it)";
  for (const char* suite : {"basic", "copymove", "props", "locks", "http"}) {
    std::string out = Shell("cd " + d_.root.string() + " && TESTS=" + std::string(suite) + " timeout 120 litmus " +
                            url("/sync/") + " u p 2>&1");
    EXPECT_NE(out.find("<- summary for `" + std::string(suite) + "'"), std::string::npos) << out;
    EXPECT_NE(out.find(" passed, 0 failed."), std::string::npos) << out;
    EXPECT_EQ(out.find("WARNING"), std::string::npos) << out;
  }
}

// The credentials and the switch are read per request from the settings the API changes: a new
// password takes effect at once, the old one is refused, and switching off closes the endpoint.
TEST_F(SyncWebdav, SettingsChangesTakeEffectAtOnce) {
  std::ofstream(folder_ / "f.txt") << "f";
  auto get = [&](const std::string& credentials) {
    return Shell("curl -s --max-time 10 -o /dev/null -w '%{http_code}' -u " + credentials + " " + url("/sync/f.txt"));
  };
  auto api = [&](const std::string& path, const std::string& body) {
    return Shell("curl -s --max-time 10 -o /dev/null -w '%{http_code}' -H 'Content-Type: application/json' --data '" +
                 body + "' " + url(path));
  };
  EXPECT_EQ(get("u:p"), "200");
  ASSERT_EQ(api("/api/webdav-settings", R"({"username":"u","password":"q"})"), "200");
  EXPECT_EQ(get("u:p"), "401");
  EXPECT_EQ(get("u:q"), "200");
  ASSERT_EQ(api("/api/webdav-disable", "{}"), "200");
  EXPECT_EQ(get("u:q"), "403");
  ASSERT_EQ(api("/api/webdav-enable", "{}"), "200");
  EXPECT_EQ(get("u:q"), "200");
}

// cadaver's property and lock commands.
TEST_F(SyncWebdav, Cadaver) {
  if (Shell("command -v cadaver").empty()) GTEST_SKIP() << "cadaver is not installed (scripts/install-deps installs it)";
  fs::path home = d_.root / "home";
  fs::create_directories(home);
  std::ofstream(home / ".netrc") << "machine 127.0.0.1 login u password p\n";
  fs::permissions(home / ".netrc", fs::perms::owner_read | fs::perms::owner_write);
  std::ofstream(home / "notes.txt") << "notes\n";
  std::ofstream(home / "script") << "put notes.txt\npropset notes.txt colour blue\npropget notes.txt colour\n"
                                    "lock notes.txt\nshowlocks\nput notes.txt\nunlock notes.txt\n"
                                    "propdel notes.txt colour\npropget notes.txt colour\nquit\n";
  std::string out = Shell("cd " + home.string() + " && HOME=" + home.string() + " timeout 60 cadaver " +
                          url("/sync/") + " < script 2>&1");
  EXPECT_NE(out.find("Value of colour is: blue"), std::string::npos) << out;
  EXPECT_NE(out.find("Scope: exclusive  Type: write  Timeout: infinite"), std::string::npos) << out;
  EXPECT_NE(out.find("Unlocking `notes.txt': succeeded."), std::string::npos) << out;
  EXPECT_NE(out.find("Could not fetch property: 404 Not Found"), std::string::npos) << out;
  EXPECT_EQ(out.find("failed"), std::string::npos) << out;
  std::ifstream in(folder_ / "notes.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "notes\n");
}

// davfs2, the usual Linux WebDAV mount, with locks on and off: a tree copied in, files overwritten
// and appended to, git commits inside the mount, and every checksum the same after a remount
// with the cache cleared (tests/davfs2_git.sh). Needs root for the mount.
TEST_F(SyncWebdav, Davfs2Git) {
  if (::geteuid() != 0 || Shell("command -v mount.davfs").empty() || !fs::exists("/dev/fuse")) {
    GTEST_SKIP() << "needs root, /dev/fuse and davfs2 (scripts/install-deps installs it)";
  }
  std::string out = Shell("timeout 600 " TARNWELL_SOURCE_DIR "/tests/davfs2_git.sh " + url("/sync/") + " u p 2>&1; echo exit $?");
  EXPECT_TRUE(out.ends_with("exit 0\n")) << out;
  EXPECT_NE(out.find("davfs2 round with use_locks 1: ok"), std::string::npos) << out;
  EXPECT_NE(out.find("davfs2 round with use_locks 0: ok"), std::string::npos) << out;
}

}  // namespace
}  // namespace tarnwell_test
