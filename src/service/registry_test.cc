#include "service/registry.h"

#include <boost/json/serialize.hpp>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "core/file_util.h"
#include "service/service_db.h"
#include "testing/fake_platform.h"
#include "testing/util.h"

namespace service {
namespace {

namespace json = boost::json;
using fennox_utils::Service;

// as_string throws on any other kind of value, so a missing field (null) fails the test rather
// than reading as empty.
std::string text(const json::value& v) { return std::string(v.as_string()); }

// A parent of 0 marks a top-level service, which is how reloadServices tells the two kinds apart.
Service service(std::int64_t id, std::string subdomain, std::int64_t parent = 0) {
  Service s;
  s.Id = id;
  s.Subdomain = std::move(subdomain);
  s.ParentId = parent;
  return s;
}

class RegistryTest : public ::testing::Test {
 protected:
  RegistryTest() {
    db = std::move(*core::KvStore::Open(dir.path() + "/service.db"));
    platform = fennox_utils::NewHttpPlatform(fake.BaseUrl(), "example.test");
    RegistryEnv env;
    env.platform = platform.get();
    env.machineCode = "M";
    env.hostname = "host";
    env.dataDir = dir.path() + "/data";
    env.serviceDomain = "example.test";
    env.restartSync = [this](bool reset) {
      restarts.push_back(reset);
      return core::Result<void>{};
    };
    env.runner.executor = io.executor();
    env.runner.db = db.get();
    env.runner.dbDir = dir.path();
    registry = std::make_unique<Registry>(std::move(env));
  }
  ~RegistryTest() override {
    registry.reset();
    io.Finish();
  }

  // Plants a folder before the first reload, so decideServePath finds it instead of storing the
  // default. A failed ASSERT leaves this helper only, not the calling test.
  void storeServePath(const std::string& subdomain, const std::string& path) {
    ASSERT_TRUE(db->Update([&](core::WriteTx& tx) -> core::Result<void> {
      return (*tx.CreateBucketIfNotExists(BucketServePaths)).Put(subdomain, path);
    }));
  }

  // The listing as subdomain -> element.
  std::map<std::string, json::object> listing() {
    std::map<std::string, json::object> out;
    for (auto& v : registry->getServices()) {
      out[std::string(v.at("subdomain").as_string())] = v.as_object();
    }
    return out;
  }

  // An empty address means the runner has not bound yet. With no services at all the result is
  // true.
  bool allListening() {
    for (auto& v : registry->getServices()) {
      if (v.at("listen_address").as_string().empty()) return false;
    }
    return true;
  }

  core::testing::TempDir dir;
  std::unique_ptr<core::KvStore> db;
  fennox_utils::testing::FakePlatform fake;
  std::unique_ptr<fennox_utils::Platform> platform;
  core::testing::IoThreads io;
  std::vector<bool> restarts;
  std::unique_ptr<Registry> registry;
};

TEST_F(RegistryTest, ReloadWalk) {
  fake.SetServices({service(5, "five"), service(9, "nine")});
  ASSERT_TRUE(registry->reloadServices(true));
  auto list = registry->getServices();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].at("id"), 9) << "largest id first";
  ASSERT_TRUE(core::testing::WaitFor([&] { return allListening(); }));

  auto element = listing()["nine"];
  std::vector<std::string> keys;
  for (auto& kv : element) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "id", "user_id", "service_type_id", "name", "created_at", "expired_at",
                      "subdomain", "public_addr", "resource_id", "started", "started_at", "os",
                      "version", "sync_services", "parent_id", "mount", "serve_path", "base_path",
                      "listen_address", "zeb_listen_address", "nfs_listen_address",
                      "recycle_trash_bin", "local_mount"}));
  EXPECT_EQ(text(element["serve_path"]), dir.path() + "/data/nine.example.test");
  EXPECT_EQ(element["listen_address"], element["zeb_listen_address"]);
  EXPECT_EQ(element["local_mount"], false) << "no local_mount bucket yet";
  EXPECT_EQ(fake.Requests().at(0).body,
            R"({"hostname":"host","machine_code":"M","os":"linux","syncthing_peer_id":""})");

  // An equal list keeps every runner (same ports) and still restarts the sync engine.
  std::string nineAddr(element["listen_address"].as_string());
  Service renamed = service(9, "nine");
  renamed.Name = "Nine";
  fake.SetServices({service(5, "five"), renamed});
  ASSERT_TRUE(registry->reloadServices(false));
  EXPECT_EQ(text(listing()["nine"]["listen_address"]), nineAddr);
  EXPECT_EQ(text(listing()["nine"]["name"]), "Nine") << "the record is refreshed in place";
  EXPECT_EQ(restarts, (std::vector<bool>{true, false}));

  // A vanished service is stopped and removed; its stored folder stays.
  fake.SetServices({renamed});
  ASSERT_TRUE(registry->reloadServices(false));
  EXPECT_EQ(listing().size(), 1u);
  EXPECT_TRUE(db->View([&](core::ReadTx& tx) -> core::Result<void> {
    EXPECT_TRUE(tx.GetBucket(BucketServePaths)->Get("five"));
    return {};
  }));
}

// The kid is listed before its parent, so this passes only if top-level services are started
// first. Parent id 77 matches no service.
TEST_F(RegistryTest, ChildServicesAndBadSubdomains) {
  storeServePath("parent", "/srv/p");
  storeServePath("orphan", "/srv/o");
  storeServePath("escape", "../../../etc");
  fake.SetServices({service(3, "kid", 1), service(4, "orphan", 77), service(1, "parent"),
                    service(5, "escape", 1), service(6, ".."), service(7, "a/b")});
  // No wait is needed afterwards: folders and base paths are fixed when a runner is made, before
  // it binds.
  ASSERT_TRUE(registry->reloadServices(false));
  auto list = listing();
  // Six entries are listed; ".." and "a/b" are dropped, which leaves four.
  EXPECT_EQ(list.size(), 4u) << "subdomains that are not DNS labels are skipped";
  EXPECT_EQ(text(list["parent"]["serve_path"]), "/srv/p");
  EXPECT_EQ(text(list["orphan"]["base_path"]), "") << "parent not among this computer's services";
  EXPECT_EQ(text(list["orphan"]["serve_path"]), "/srv/o");
  EXPECT_EQ(text(list["kid"]["base_path"]), "/srv/p");
  EXPECT_EQ(text(list["kid"]["serve_path"]), "/srv/p" + dir.path() + "/data/kid.example.test")
      << "no stored path: the absolute default folder below the parent's";
  // The stored path becomes "/../../../etc", which cleans to "/etc" and is then joined to
  // "/srv/p".
  EXPECT_EQ(text(list["escape"]["serve_path"]), "/srv/p/etc") << "a child never leaves its parent";
  EXPECT_EQ(list["kid"]["local_mount"], false) << "child services are never locally mounted";
}

TEST_F(RegistryTest, StartAndStop) {
  fake.Answer("POST", "/resource/M/service/9/user/start", {403, ""});
  auto refused = registry->startService(9, "", "c", "v");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "Forbidden");
  EXPECT_EQ(fake.Requests().size(), 1u) << "no reload after a refused start";

  fake.SetServices({service(5, "five")});
  ASSERT_TRUE(registry->reloadServices(false));
  EXPECT_EQ(listing()["five"]["local_mount"], false);

  // The data folder belongs to the desktop user; a root daemon gives the default folder to it.
  bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_TRUE(core::MkdirAll(dir.path() + "/data", 0755));
    ASSERT_EQ(::chown((dir.path() + "/data").c_str(), 54321, 54322), 0);
  }
  fake.Answer("POST", "/resource/M/service/9/user/start", {200, R"({"id":9,"subdomain":"nine"})"});
  fake.SetServices({service(5, "five"), service(9, "nine")});
  ASSERT_TRUE(registry->startService(9, "", "c", "v"));
  EXPECT_EQ(fake.Requests().back().path, "/resources/services") << "a reload follows";
  std::string folder = dir.path() + "/data/nine.example.test";
  EXPECT_TRUE(std::filesystem::is_directory(folder)) << "the default folder is made";
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0002, 0u) << "not open to every local user";
  if (root) {
    EXPECT_EQ(st.st_uid, 54321u);
    EXPECT_EQ(st.st_gid, 54322u);
  }
  auto list = listing();
  EXPECT_EQ(text(list["nine"]["serve_path"]), folder);
  EXPECT_EQ(list["nine"]["local_mount"], true);
  EXPECT_EQ(list["five"]["local_mount"], true) << "the bucket exists without an entry for it";

  // A refused stop is only logged; the reload still runs and decides.
  fake.Answer("POST", "/resource/M/service/9/user/stop", {500, ""});
  std::size_t before = fake.Requests().size();
  EXPECT_TRUE(registry->stopService("nine", "c", "v"));
  EXPECT_EQ(fake.Requests().size(), before + 2);
  EXPECT_EQ(listing().size(), 2u);
  EXPECT_TRUE(registry->stopService("unknown", "c", "v"));
  EXPECT_EQ(fake.Requests().back().path, "/resources/services") << "no platform call, a reload";
}

// A reload while the platform is still answering a start (the daemon's first load, another
// request) must not give the service a runner on its default folder: the given folder is served.
TEST_F(RegistryTest, ReloadDuringAStartServesTheGivenFolder) {
  fake.Answer("POST", "/resource/M/service/9/user/start",
              {200, R"({"id":9,"subdomain":"nine"})", std::chrono::milliseconds(300)});
  fake.SetServices({service(9, "nine")});
  std::thread start([&] { EXPECT_TRUE(registry->startService(9, "/srv/given", "c", "v")); });
  ASSERT_TRUE(core::testing::WaitFor([&] {
    for (const auto& r : fake.Requests()) {
      if (r.path.ends_with("/user/start")) return true;
    }
    return false;
  }));
  EXPECT_TRUE(registry->reloadServices(false));
  start.join();
  EXPECT_EQ(text(listing()["nine"]["serve_path"]), "/srv/given");
}

TEST_F(RegistryTest, UnreachablePlatformLeavesTheRegistryAlone) {
  fake.SetServices({service(5, "five")});
  ASSERT_TRUE(registry->reloadServices(false));
  // The status is 200 but the body is not a list of services, so the fetch fails and the reload
  // returns before it touches a runner.
  fake.Answer("POST", "/resources/services", {200, "{}"});
  EXPECT_FALSE(registry->reloadServices(false));
  EXPECT_EQ(listing().size(), 1u);
  // Only the first reload reached the restart.
  EXPECT_EQ(restarts.size(), 1u);
}

}  // namespace
}  // namespace service
