/*
 * Checks how setConfig turns a list of services into the engine's configuration and how
 * SyncConfigXml writes it out. Most tests fill a Fixture with services whose folders lie under a
 * temporary directory, call run, and then inspect the folders, devices and watched paths or search
 * the XML text. The configuration stays in the Fixture between runs, so a second run shows what a
 * rebuild keeps and drops. The last two tests work without the Fixture, since one needs the port
 * choice left alone and the other fills the configuration by hand.
 */
#include "sync/config.h"

#include <sys/stat.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/file_util.h"
#include "sync/xml.h"
#include "testing/util.h"
#include "webdav/xml.h"

namespace sync_engine {
namespace {

namespace fs = std::filesystem;
using core::testing::TempDir;
using fennox_utils::Service;
using fennox_utils::SyncService;

// One fill value gives one id, and DeviceIDString then supplies matching check characters, so no
// test has to spell out a valid id.
DeviceID idOf(std::uint8_t fill) {
  DeviceID id;
  id.fill(fill);
  return id;
}

// The device the configuration is built for. The tests expect it first in a folder's device list,
// ahead of the peers.
const DeviceID kSelf = idOf(1);
// Computed during static initialization, which works across source files because the alphabet
// DeviceIDString reads is constexpr.
const std::string kPeerA = DeviceIDString(idOf(2));
const std::string kPeerB = DeviceIDString(idOf(3));

// In these tests started 0 is an idle peer and 1 a started one.
SyncService peer(std::string id, std::int64_t started, std::string subdomain = "peer",
                 std::string name = "Peer") {
  SyncService p;
  p.SyncthingPeerId = std::move(id);
  p.Started = started;
  p.Subdomain = std::move(subdomain);
  p.Name = std::move(name);
  // Reads the member, because the parameter has been moved from. The default subdomain gives
  // "machine-peer", the device name the first test looks for.
  p.MachineCode = "machine-" + p.Subdomain;
  return p;
}

// type decides where the folder's id and label come from: with 7 they are the service's own, with
// 3 those of a peer. In these tests started 1 gives a paused folder and 2 an active one.
Service service(std::string subdomain, std::int64_t type, std::int64_t started,
                std::vector<SyncService> peers) {
  Service s;
  s.Subdomain = std::move(subdomain);
  s.Name = "Name of " + s.Subdomain;
  s.ServiceTypeId = type;
  s.Started = started;
  s.SyncServices = std::move(peers);
  return s;
}

// The input of setConfig together with what it leaves behind. services and network are read afresh
// by each run, while config and watched carry over from one run to the next.
struct Fixture {
  TempDir dir;
  std::vector<SyncedService> services;
  std::vector<std::string> watched;
  SyncConfig config = NewSyncConfig(kSelf, "key");
  core::SyncNetworkSettings network;

  // With create false only the path is returned, so a test can leave it missing or put something
  // else there.
  std::string folder(const std::string& name, bool create = true) {
    std::string path = dir.path() + "/" + name;
    if (create) fs::create_directories(path);
    return path;
  }
  void add(Service s, const std::string& path) {
    services.push_back({std::make_shared<const Service>(std::move(s)), path});
  }
  // Must return void because of the ASSERT. A failure there ends run only, and the calling test
  // goes on.
  void run() {
    SyncConfigEnv env;
    env.discoveryServer = "https://disco.example:8443/?id=X";
    env.stunServer = "stun.example:3478";
    env.apiBaseUrl = "https://api.example";
    env.network = network;
    env.listenAddresses = {"tcp://0.0.0.0:22000", "quic://0.0.0.0:22000"};
    env.services = [this] { return services; };
    // Records the path instead of watching it, in the order setConfig reports them.
    env.watchFolder = [this](const std::string& f) { watched.push_back(f); };
    // A fixed answer keeps the GUI address predictable, whatever ports are in use on the machine.
    env.guiPort = [] { return 8384; };
    ASSERT_TRUE(setConfig(config, kSelf, env).has_value());
  }
  // The pointer goes into config.folders, so it must not be used after another run. An unknown id
  // gives null.
  const FolderConfiguration* folderById(const std::string& id) const {
    for (const auto& f : config.folders) {
      if (f.id == id) return &f;
    }
    return nullptr;
  }
};

// Keeps the order, so comparisons also check that the own device comes first.
std::vector<std::string> deviceIds(const std::vector<FolderDeviceConfiguration>& devices) {
  std::vector<std::string> ids;
  for (const auto& d : devices) ids.push_back(d.deviceID);
  return ids;
}

// Resumes one character after a match, so overlapping matches count too: "aa" occurs twice in
// "aaa".
std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Both services name the same peer, so its device entries must be merged while each folder still
// lists it.
TEST(SyncConfigTest, TwoServicesSharingOnePeerGiveOneDeviceAndTwoFolders) {
  Fixture f;
  std::string photos = f.folder("photos"), docs = f.folder("docs");
  f.add(service("photos", 7, 2, {peer(kPeerA, 1)}), photos);
  f.add(service("docs", 7, 2, {peer(kPeerA, 1)}), docs);
  f.run();

  ASSERT_EQ(f.config.devices.size(), 1u);
  const DeviceConfiguration& d = f.config.devices[0];
  EXPECT_EQ(d.deviceID, kPeerA);
  // The device name comes from the peer's MachineCode, not from its Name, which is "Peer" here.
  EXPECT_EQ(d.name, "machine-peer");
  EXPECT_TRUE(d.introducer);
  EXPECT_EQ(d.addresses, std::vector<std::string>{"dynamic"});
  ASSERT_EQ(f.config.folders.size(), 2u);
  for (std::string id : {"photos", "docs"}) {
    const FolderConfiguration* folder = f.folderById(id);
    ASSERT_NE(folder, nullptr) << id;
    EXPECT_EQ(folder->path, f.dir.path() + "/" + id);
    EXPECT_EQ(folder->label, "Name of " + std::string(id));
    EXPECT_EQ(deviceIds(folder->devices), (std::vector<std::string>{DeviceIDString(kSelf), kPeerA}));
    EXPECT_FALSE(folder->paused);
  }

  std::string xml = SyncConfigXml(f.config);
  // Parsed first, because the substring checks below would also pass on text that is not well
  // formed.
  ASSERT_TRUE(webdav::ParseXml(xml).has_value()) << xml;
  // rfind with position 0 can match only at the very start, so this is a prefix test.
  EXPECT_EQ(xml.rfind("<configuration version=\"37\">\n", 0), 0u);
  // Counting to exactly one also catches a device written twice for its two services.
  EXPECT_EQ(count(xml, "<device id=\"" + kPeerA + "\" name=\"machine-peer\" compression=\"metadata\" "
                       "introducer=\"true\""), 1u);
  EXPECT_EQ(count(xml, "<folder id=\"photos\" label=\"Name of photos\" path=\"" + photos +
                           "\" type=\"sendreceive\" rescanIntervalS=\"3600\" fsWatcherEnabled=\"true\" "
                           "fsWatcherDelayS=\"10\" ignorePerms=\"true\" autoNormalize=\"true\">"), 1u);
  for (const char* part : {
           "        <versioning type=\"trashcan\">\n"
           "            <param key=\"cleanoutDays\" val=\"30\"></param>\n"
           "            <param key=\"keep\" val=\"1\"></param>\n"
           "            <cleanupIntervalS>3600</cleanupIntervalS>\n"
           "            <fsPath>.RecycleTrashBin</fsPath>\n"
           "            <fsType>basic</fsType>\n"
           "        </versioning>\n",
           "<order>newestFirst</order>", "<maxConflicts>0</maxConflicts>",
           "<minDiskFree unit=\"%\">1</minDiskFree>", "<markerName>.stfolder</markerName>",
           "<address>127.0.0.1:8384</address>", "<apikey>key</apikey>",
           "<listenAddress>tcp://0.0.0.0:22000</listenAddress>\n"
           "        <listenAddress>quic://0.0.0.0:22000</listenAddress>\n"
           "        <listenAddress>dynamic+https://api.example/syncthing/endpoint</listenAddress>",
           "<globalAnnounceServer>https://disco.example:8443/?id=X</globalAnnounceServer>",
           "<stunServer>stun.example:3478</stunServer>",
           "<autoUpgradeIntervalH>0</autoUpgradeIntervalH>",
           "<line>(?d).DS_Store</line>"}) {
    EXPECT_NE(xml.find(part), std::string::npos) << part;
  }
}

// Switches off one feature at a time and checks that the other three stay on, which would expose
// two settings wired to the same element.
TEST(SyncConfigTest, NetworkFeaturesFollowTheSettings) {
  const std::pair<bool core::SyncNetworkSettings::*, const char*> features[] = {
      {&core::SyncNetworkSettings::localAnnounceEnabled, "localAnnounceEnabled"},
      {&core::SyncNetworkSettings::globalAnnounceEnabled, "globalAnnounceEnabled"},
      {&core::SyncNetworkSettings::relaysEnabled, "relaysEnabled"},
      {&core::SyncNetworkSettings::natEnabled, "natEnabled"},
  };
  for (const auto& [field, element] : features) {
    SCOPED_TRACE(element);
    Fixture f;
    f.run();
    std::string on = "<" + std::string(element) + ">true</" + element + ">";
    std::string off = "<" + std::string(element) + ">false</" + element + ">";
    EXPECT_NE(SyncConfigXml(f.config).find(on), std::string::npos);  // the engine's default
    // Takes effect with the next run, which copies network into a new environment.
    f.network.*field = false;
    f.run();
    std::string xml = SyncConfigXml(f.config);
    EXPECT_NE(xml.find(off), std::string::npos);
    for (const auto& [other, otherElement] : features) {
      if (other == field) continue;
      EXPECT_NE(xml.find("<" + std::string(otherElement) + ">true<"), std::string::npos) << otherElement;
    }
  }
}

TEST(SyncConfigTest, PerServiceRules) {
  Fixture f;
  // Without dashes this is 12 letters of the base32 alphabet, so ParseDeviceID refuses it for its
  // length, not for a character.
  std::string bad = "not-a-device-id";
  // Never started: nothing at all.
  f.add(service("idle", 7, 2, {peer(kPeerB, 0)}), f.folder("idle"));
  // Another type, one started and one idle peer: both share the folder, the last names it.
  f.add(service("shared", 3, 2, {peer(kPeerA, 1, "first", "First"), peer(kPeerB, 0, "second", "Second")}),
        f.folder("shared"));
  // Type 7: only the started peer; the folder carries the service's own subdomain.
  f.add(service("own", 7, 1, {peer(kPeerA, 1, "x"), peer(kPeerB, 0, "y")}), f.folder("own"));
  // A malformed peer after a valid one: the valid peer is listed, the service gets no folder.
  f.add(service("broken", 7, 2, {peer(kPeerB, 1), peer(bad, 1)}), f.folder("broken"));
  // A peer subdomain that is no DNS label never becomes a folder id.
  f.add(service("unsafe", 3, 2, {peer(kPeerA, 1, "../../etc")}), f.folder("unsafe"));
  f.run();

  // Of the five services only "shared" and "own" yield a folder.
  ASSERT_EQ(f.config.folders.size(), 2u);
  const FolderConfiguration* second = f.folderById("second");
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->label, "Second");
  // The idle peer B is listed as well, and the peers keep the order in which the service names
  // them.
  EXPECT_EQ(deviceIds(second->devices), (std::vector<std::string>{DeviceIDString(kSelf), kPeerA, kPeerB}));
  EXPECT_FALSE(second->paused);
  const FolderConfiguration* own = f.folderById("own");
  ASSERT_NE(own, nullptr);
  EXPECT_EQ(deviceIds(own->devices), (std::vector<std::string>{DeviceIDString(kSelf), kPeerA}));
  EXPECT_TRUE(own->paused);  // Started 1
  EXPECT_EQ(f.folderById("broken"), nullptr);
  EXPECT_EQ(f.folderById("idle"), nullptr);
  EXPECT_EQ(f.config.devices.size(), 2u);  // A and B, each once
  // All five directories exist, so nothing is handed to watchFolder, even for the services that
  // got no folder entry.
  EXPECT_TRUE(f.watched.empty());
}

// Only a path that is a directory gets a folder entry and marker files. The others are passed to
// watchFolder.
TEST(SyncConfigTest, MarkerFilesAndMissingFolders) {
  Fixture f;
  std::string ready = f.folder("ready");
  fs::create_directories(ready + "/.stfolder");
  std::string missing = f.folder("missing", false);
  std::string file = f.folder("file", false);
  // The temporary stream closes at the end of the statement, so the file is complete before run
  // looks at it.
  std::ofstream(file) << "not a folder";
  f.add(service("ready", 7, 2, {peer(kPeerA, 1)}), ready);
  f.add(service("missing", 7, 2, {peer(kPeerA, 1)}), missing);
  f.add(service("file", 7, 2, {peer(kPeerA, 1)}), file);
  // Left over from a hand edit: rewritten.
  std::ofstream(ready + "/.stignore") << "a much longer text than the table will leave behind\n";
  f.run();

  // A regular file in the folder's place is treated like a missing folder.
  EXPECT_EQ(f.watched, (std::vector<std::string>{missing, file}));
  ASSERT_EQ(f.config.folders.size(), 1u);
  auto ignore = core::ReadFile(ready + "/.stignore");
  ASSERT_TRUE(ignore.has_value());
  // Holds only if the old text is gone entirely, since a leftover tail would break the equality.
  EXPECT_EQ(*ignore, StignoreText());
  EXPECT_EQ(ignore->back(), *StignoreText().rbegin());
  EXPECT_NE(ignore->find("(?d).DS_Store"), std::string::npos);
  struct stat st;
  ASSERT_EQ(::stat((ready + "/.stignore").c_str(), &st), 0);
  auto stamp = core::ReadFile(ready + "/.stfolder/.stfile");
  ASSERT_TRUE(stamp.has_value());
  // Go prints " m=+" before the monotonic clock reading of a time, and the stamp has to carry the
  // same mark.
  EXPECT_NE(stamp->find(" m=+"), std::string::npos) << *stamp;
  // setConfig reports a missing folder but does not create it.
  EXPECT_FALSE(fs::exists(missing));
}

// The second run reuses the same config, so entries that were merely appended to would survive
// here.
TEST(SyncConfigTest, RebuildForgetsStoppedServices) {
  Fixture f;
  f.add(service("gone", 7, 2, {peer(kPeerA, 1)}), f.folder("gone"));
  f.run();
  ASSERT_EQ(f.config.folders.size(), 1u);
  f.services.clear();
  f.run();
  EXPECT_TRUE(f.config.folders.empty());
  EXPECT_TRUE(f.config.devices.empty());
}

// The acceptor stays open until the test ends, so the port is taken while setConfig chooses. Its
// calls are synchronous, so the io_context need not run.
TEST(SyncConfigTest, GuiMovesOffATakenPort) {
  boost::asio::io_context ctx;
  boost::asio::ip::tcp::acceptor holder(ctx);
  boost::system::error_code ec;
  holder.open(boost::asio::ip::tcp::v4(), ec);
  holder.bind({boost::asio::ip::address_v4::loopback(), 8384}, ec);
  if (!ec) holder.listen(1, ec);  // when this fails, another program holds 8384 already
  SyncConfig config = NewSyncConfig(kSelf, "key");
  // guiPort is not replaced here, unlike in Fixture::run, so the default choice of port is what
  // gets tested.
  SyncConfigEnv env;
  ASSERT_TRUE(setConfig(config, kSelf, env).has_value());
  // Only the host part can be fixed, as the port depends on what is free.
  EXPECT_EQ(config.gui.address.rfind("127.0.0.1:", 0), 0u);
  EXPECT_NE(config.gui.address, "127.0.0.1:8384");
}

// Fills the configuration by hand, so the values reach SyncConfigXml without passing through
// setConfig.
TEST(SyncConfigTest, XmlEscapesEveryValue) {
  SyncConfig config = NewSyncConfig(kSelf, "key");
  FolderConfiguration folder = defaultFolderConfig("id", "<b>&\"quotes\" 'too'</b>\n", "/tmp/a&b", false, {});
  config.folders.push_back(folder);
  DeviceConfiguration device;
  device.deviceID = kPeerA;
  // Written unescaped, this would close the element and open a second device.
  device.name = "</device><device id=\"evil\">";
  config.devices.push_back(device);
  std::string xml = SyncConfigXml(config);
  ASSERT_TRUE(webdav::ParseXml(xml).has_value()) << xml;
  // The line break has to become a character reference, because an XML parser turns a raw one
  // inside an attribute into a space.
  EXPECT_NE(xml.find("label=\"&lt;b&gt;&amp;&#34;quotes&#34; &#39;too&#39;&lt;/b&gt;&#xA;\""),
            std::string::npos);
  EXPECT_NE(xml.find("path=\"/tmp/a&amp;b\""), std::string::npos);
  EXPECT_EQ(xml.find("<device id=\"evil\">"), std::string::npos);
}

}  // namespace
}  // namespace sync_engine
