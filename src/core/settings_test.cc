/*
 * Checks how deployment settings and directories are put together from a JSON file in a temporary
 * directory and from environment variables. A test writes the file if it needs one, layers
 * ScopedEnv objects over the variables the fixture has cleared, calls a loader and inspects the
 * result or the error. The environment belongs to the whole process, so other threads must not
 * read or change it meanwhile, and nested overrides must end in reverse order.
 */
#include "core/settings.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <list>
#include <optional>

#include "core/file_util.h"
#include "testing/util.h"

namespace core {
namespace {

// Sets or unsets an environment variable for the life of the object.
class ScopedEnv {
 public:
  // The old value is copied first, because the pointer from getenv may not survive the change. An
  // absent value unsets the variable, while an empty string sets it to empty; the tests rely on
  // the difference.
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = getenv(name)) old_ = old;
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  // An old_ without a value means the variable did not exist before, so it is removed again rather
  // than left as an empty string.
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

constexpr const char* kSettingVars[] = {
    "TARNWELL_API_BASE_URL",  "TARNWELL_SERVICE_DOMAIN", "TARNWELL_SERVER_ADDRS",
    "TARNWELL_DISCOVERY_SERVER", "TARNWELL_STUN_SERVER", "TARNWELL_ADMIN_PASSWORD",
    "TARNWELL_P2P_CA",        "TARNWELL_P2P_CERT",       "TARNWELL_P2P_KEY",
    "TARNWELL_LOCAL_ANNOUNCE_ENABLED", "TARNWELL_GLOBAL_ANNOUNCE_ENABLED",
    "TARNWELL_RELAYS_ENABLED", "TARNWELL_NAT_ENABLED",
};

class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : kSettingVars) cleared_.emplace_back(name, std::nullopt);
  }

  // A failed write ends only this helper, not the calling test, because ASSERT_TRUE returns from
  // the function it stands in.
  void writeSettings(std::string_view json) {
    ASSERT_TRUE(WriteFileAtomic(dir_ + "/tarnwell.json", json, 0600));
  }

  testing::TempDir tmp_;
  // Refers into tmp_, so tmp_ must stay declared before it.
  const std::string& dir_ = tmp_.path();
  // A list builds its elements in place and never moves them. A vector would copy them as it
  // grows, and destroying the old ones would restore the cleared variables too early.
  std::list<ScopedEnv> cleared_;
};

TEST_F(SettingsTest, MissingFileGivesDefaults) {
  auto s = LoadDeploymentSettings(dir_);
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(s->apiBaseUrl, "local");
  EXPECT_EQ(s->serviceDomain, "tarnwell.local");
  EXPECT_TRUE(s->serverAddrs.empty());
  EXPECT_EQ(s->discoveryServer, "default");
  EXPECT_EQ(s->stunServer, "default");
  EXPECT_EQ(s->adminPassword, "");
  // The joined text is empty only if all three paths are.
  EXPECT_EQ(s->p2pCa + s->p2pCert + s->p2pKey, "");
}

TEST_F(SettingsTest, FileValuesAndEnvironmentOverrides) {
  writeSettings(R"({
    // Comments, as the installed file has them, and a trailing comma.
    "apiBaseUrl": "https://api.example.net", /* the platform */ "serviceDomain": "example.net",
    "ServerAddrs": ["r1.example.net:45626", "r2.example.net:45626"],
    "discoveryServer": "https://disco.example.net", "stunServer": null,
    "adminPassword": "file-secret", "p2pCa": "/pki/ca.pem", "p2pCert": "/pki/c.pem",
    "p2pKey": "/pki/c.key", "somethingElse": {"ignored": true},
  })");
  auto fromFile = LoadDeploymentSettings(dir_);
  ASSERT_TRUE(fromFile) << fromFile.error().text();
  EXPECT_EQ(fromFile->apiBaseUrl, "https://api.example.net");
  EXPECT_EQ(fromFile->serviceDomain, "example.net");
  EXPECT_EQ(fromFile->serverAddrs,
            (std::vector<std::string>{"r1.example.net:45626", "r2.example.net:45626"}));
  EXPECT_EQ(fromFile->discoveryServer, "https://disco.example.net");
  EXPECT_EQ(fromFile->stunServer, "default");  // null keeps the default
  EXPECT_EQ(fromFile->adminPassword, "file-secret");
  EXPECT_EQ(fromFile->p2pKey, "/pki/c.key");

  {
    ScopedEnv e[] = {
        {"TARNWELL_API_BASE_URL", "http://127.0.0.1:9000"},
        {"TARNWELL_SERVICE_DOMAIN", "test.local"},
        {"TARNWELL_SERVER_ADDRS", " 127.0.0.1:1, ,[::1]:2 ,"},
        {"TARNWELL_DISCOVERY_SERVER", "disco"},
        {"TARNWELL_STUN_SERVER", "stun"},
        {"TARNWELL_ADMIN_PASSWORD", ""},  // set but empty still replaces
        {"TARNWELL_P2P_CA", "/t/ca.pem"},
        {"TARNWELL_P2P_CERT", "/t/c.pem"},
        {"TARNWELL_P2P_KEY", "/t/c.key"},
    };
    auto s = LoadDeploymentSettings(dir_);
    ASSERT_TRUE(s) << s.error().text();
    EXPECT_EQ(s->apiBaseUrl, "http://127.0.0.1:9000");
    EXPECT_EQ(s->serviceDomain, "test.local");
    EXPECT_EQ(s->serverAddrs, (std::vector<std::string>{"127.0.0.1:1", "[::1]:2"}));
    EXPECT_EQ(s->discoveryServer, "disco");
    EXPECT_EQ(s->stunServer, "stun");
    EXPECT_EQ(s->adminPassword, "");
    EXPECT_EQ(s->p2pCa, "/t/ca.pem");
    EXPECT_EQ(s->p2pCert, "/t/c.pem");
    EXPECT_EQ(s->p2pKey, "/t/c.key");
  }
  // The block's variables are gone by now. A list that is set but empty replaces the file's two
  // addresses with none, while apiBaseUrl comes from the file again.
  ScopedEnv noRelays("TARNWELL_SERVER_ADDRS", "");
  auto s = LoadDeploymentSettings(dir_);
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->serverAddrs.empty());
  EXPECT_EQ(s->apiBaseUrl, "https://api.example.net");
}

TEST_F(SettingsTest, SyncNetworkFlagsFromFileAndEnvironment) {
  auto defaults = LoadDeploymentSettings(dir_);
  ASSERT_TRUE(defaults);
  const SyncNetworkSettings& on = defaults->syncNetwork;
  EXPECT_TRUE(on.localAnnounceEnabled && on.globalAnnounceEnabled && on.relaysEnabled && on.natEnabled);

  writeSettings(R"({"localAnnounceEnabled": false, "natEnabled": false, "relaysEnabled": null})");
  auto fromFile = LoadDeploymentSettings(dir_);
  ASSERT_TRUE(fromFile) << fromFile.error().text();
  EXPECT_FALSE(fromFile->syncNetwork.localAnnounceEnabled);
  EXPECT_FALSE(fromFile->syncNetwork.natEnabled);
  EXPECT_TRUE(fromFile->syncNetwork.relaysEnabled);
  EXPECT_TRUE(fromFile->syncNetwork.globalAnnounceEnabled);

  {
    // The environment wins both ways: "1" turns on what the file turned off, and "false" and "0"
    // turn off what was on by default.
    ScopedEnv e[] = {
        {"TARNWELL_LOCAL_ANNOUNCE_ENABLED", "1"},
        {"TARNWELL_GLOBAL_ANNOUNCE_ENABLED", "false"},
        {"TARNWELL_RELAYS_ENABLED", "0"},
    };
    auto s = LoadDeploymentSettings(dir_);
    ASSERT_TRUE(s) << s.error().text();
    EXPECT_TRUE(s->syncNetwork.localAnnounceEnabled);
    EXPECT_FALSE(s->syncNetwork.globalAnnounceEnabled);
    EXPECT_FALSE(s->syncNetwork.relaysEnabled);
    EXPECT_FALSE(s->syncNetwork.natEnabled);  // from the file
  }
  // A value that is not a clear yes or no fails the whole load, even though the file holds a valid
  // natEnabled.
  for (const char* value : {"", "2", "enabled"}) {
    ScopedEnv bad("TARNWELL_NAT_ENABLED", value);
    auto s = LoadDeploymentSettings(dir_);
    ASSERT_FALSE(s) << value;
    EXPECT_TRUE(s.error().IsKind(ErrorKind::kInvalid));
    EXPECT_NE(s.error().text().find("TARNWELL_NAT_ENABLED"), std::string::npos) << s.error().text();
  }
}

TEST_F(SettingsTest, MalformedFileIsInvalidAndNamesTheFile) {
  // An empty file is an error, unlike a missing one. The wrong types include one bad element in an
  // otherwise good list and a flag given as text.
  const char* cases[] = {
      "",
      "{",
      "[]",
      R"({"apiBaseUrl": 5})",
      R"({"ServerAddrs": "r1:45626"})",
      R"({"ServerAddrs": ["r1:45626", 7]})",
      R"({"natEnabled": "false"})",
  };
  for (const char* json : cases) {
    writeSettings(json);
    auto s = LoadDeploymentSettings(dir_);
    ASSERT_FALSE(s) << json;
    EXPECT_TRUE(s.error().IsKind(ErrorKind::kInvalid)) << json;
    EXPECT_NE(s.error().text().find(dir_ + "/tarnwell.json"), std::string::npos)
        << s.error().text();
  }
}

TEST_F(SettingsTest, RequireLoginIsOffUnlessSwitchedOn) {
  // SetUp does not clear this variable, so the test does it before relying on the default and the
  // file.
  ScopedEnv unset("TARNWELL_REQUIRE_LOGIN", std::nullopt);
  EXPECT_FALSE(LoadDeploymentSettings(dir_)->requireLogin);
  writeSettings(R"({"requireLogin": true})");
  EXPECT_TRUE(LoadDeploymentSettings(dir_)->requireLogin);
  struct Case {
    const char* env;
    bool on;
  } cases[] = {{"1", true}, {"TRUE", true}, {" yes", true}, {"on", true},
               {"0", false}, {"false", false}, {"No", false}, {"off ", false}};
  // The file says true at this point, so the cases that expect false show that the variable
  // overrides it. Letter case and surrounding blanks do not matter, as in "TRUE" and "off ".
  for (const Case& c : cases) {
    SCOPED_TRACE(c.env);
    ScopedEnv e("TARNWELL_REQUIRE_LOGIN", c.env);
    EXPECT_EQ(LoadDeploymentSettings(dir_)->requireLogin, c.on);
  }
  for (const char* unclear : {"", "maybe"}) {  // refused, never taken as off
    ScopedEnv e("TARNWELL_REQUIRE_LOGIN", unclear);
    EXPECT_FALSE(LoadDeploymentSettings(dir_)) << unclear;
  }
  // The word yes is accepted from the environment but not here: in the file the flag must be a
  // JSON boolean.
  writeSettings(R"({"requireLogin": "yes"})");
  auto bad = LoadDeploymentSettings(dir_);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().IsKind(ErrorKind::kInvalid));
}

TEST_F(SettingsTest, DirsFromEnvironmentAndExecutable) {
  {
    ScopedEnv install("TARNWELL_INSTALL_DIR", dir_ + "/inst/");
    ScopedEnv db("TARNWELL_DB_DIR", dir_ + "/etc//tarnwell/");
    ScopedEnv run("TARNWELL_RUN_DIR", dir_ + "/run");
    auto d = LoadDirs();
    ASSERT_TRUE(d) << d.error().text();
    EXPECT_EQ(d->installDir, dir_ + "/inst");
    EXPECT_EQ(d->dbDir, dir_ + "/etc/tarnwell");
    EXPECT_TRUE(std::filesystem::is_directory(d->dbDir));  // created with its parents
    EXPECT_EQ(d->runDir, dir_ + "/run");
    EXPECT_FALSE(std::filesystem::exists(d->runDir));  // left to its user
  }
  ScopedEnv install("TARNWELL_INSTALL_DIR", "");  // empty counts as unset
  // LoadDirs creates this directory, so it is kept inside the temporary one.
  ScopedEnv db("TARNWELL_DB_DIR", dir_ + "/db");
  ScopedEnv run("TARNWELL_RUN_DIR", std::nullopt);
  auto d = LoadDirs();
  ASSERT_TRUE(d) << d.error().text();
  // The fallback is the directory of the running executable, here the test binary, with links
  // resolved. The /proc path ties this check to Linux.
  EXPECT_EQ(d->installDir,
            std::filesystem::canonical("/proc/self/exe").parent_path().string());
  EXPECT_EQ(d->runDir, "/var/run/tarnwell");
}

}  // namespace
}  // namespace core
