#include "sync/config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>

#include "core/file_util.h"
#include "core/log.h"
#include "fennox_utils/init.h"
#include "fennox_utils/os.h"
#include "core/free_port.h"

namespace sync_engine {
namespace {

using core::Log;

constexpr int kGuiPort = 8384;
constexpr std::int64_t kTypeOwnFolder = 7;  // a service whose folder carries its own subdomain
constexpr char kRelayPoolPath[] = "/syncthing/endpoint";

VersioningConfiguration trashcan() {
  VersioningConfiguration v;
  v.type = "trashcan";
  v.params = {{"cleanoutDays", "30"}, {"keep", "1"}};
  v.cleanupIntervalS = 3600;
  v.fsPath = kRecycleBin;
  v.fsType = "basic";
  return v;
}

bool isDirectory(const std::string& path, core::Result<void>& why) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    why = std::unexpected(core::Error::FromErrno(errno, "stat " + path));
    return false;
  }
  if (!S_ISDIR(st.st_mode)) {
    why = core::Fail(core::ErrorKind::kInvalid, path + " is not a directory");
    return false;
  }
  return true;
}

// The current local time as the folder's time stamp shows it:
// "2026-12-14 13:05:09.123456789 +0100 CET m=+12.345678901", the last part being the seconds
// since the daemon started on the monotonic clock.
std::string stampText() {
  static const auto started = std::chrono::steady_clock::now();
  auto now = std::chrono::system_clock::now();
  auto since = std::chrono::steady_clock::now() - started;
  std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count() %
               1000000000;
  std::tm local{};
  ::localtime_r(&seconds, &local);
  char date[64], zone[32], frac[16], mono[48];
  std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &local);
  std::strftime(zone, sizeof zone, "%z %Z", &local);
  std::snprintf(frac, sizeof frac, ".%09lld", static_cast<long long>(nanos));
  auto sinceNs = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  std::snprintf(mono, sizeof mono, "m=+%lld.%09lld", static_cast<long long>(sinceNs / 1000000000),
                static_cast<long long>(sinceNs % 1000000000));
  return std::string(date) + frac + " " + zone + " " + mono;
}

template <typename T, typename Key>
void putById(std::vector<T>& list, T item, Key key) {
  auto same = std::find_if(list.begin(), list.end(), [&](const T& e) { return key(e) == key(item); });
  if (same != list.end()) {
    *same = std::move(item);
  } else {
    list.push_back(std::move(item));
  }
}

void writeStignore(const std::string& folder) {
  std::string path = core::JoinPath(folder, ".stignore");
  std::string text = StignoreText();
  if (!core::WriteFile(path, text, 0666)) {
    ::unlink(path.c_str());
    if (auto again = core::WriteFile(path, text, 0666); !again) {
      Log().Warning("runSyncthingProcess write .stignore file error", {{"error", again.error()}});
    }
  }
  if (auto hidden = fennox_utils::HideFile(path); !hidden) {
    Log().Warning("runSyncthingProcess hide .stignore file error", {{"error", hidden.error()}});
  }
}

// Adds one service's folder and peers to config.
void perService(SyncConfig& config, const DeviceID& self, const SyncConfigEnv& env,
                const SyncedService& synced) {
  const fennox_utils::Service& s = *synced.record;
  const std::vector<fennox_utils::SyncService> peers = s.SyncServices.value_or(
      std::vector<fennox_utils::SyncService>{});
  if (std::none_of(peers.begin(), peers.end(), [](auto& p) { return p.Started != 0; })) return;

  const std::string& path = synced.folder;
  if (core::Result<void> why; !isDirectory(path, why)) {
    Log().Error("get serve path " + path + " stat error or is not a directory",
                {{"error", why.error()}});
    env.watchFolder(path);
    return;
  }
  std::string marker = core::JoinPath(path, kFolderMarker);
  if (core::Result<void> ignored; isDirectory(marker, ignored)) {
    (void)core::WriteFile(core::JoinPath(marker, ".stfile"), stampText(), 0666);
  }

  std::vector<FolderDeviceConfiguration> devices{{DeviceIDString(self), {}, {}}};
  bool ownFolder = s.ServiceTypeId == kTypeOwnFolder;
  std::string id, label;
  if (ownFolder) {
    id = s.Subdomain;
    label = s.Name;
  } else {
    for (const auto& p : peers) {
      id = p.Subdomain;
      label = p.Name;
    }
  }
  // The folder id names the engine's database entries and travels to peers: a peer's subdomain
  // is used only when it is a DNS label, like the daemon's own.
  if (!id.empty() && !fennox_utils::IsDnsLabel(id)) {
    Log().Error("skip sync folder with invalid id", {{"subdomain", s.Subdomain}, {"id", id}});
    return;
  }
  for (const auto& p : peers) {
    if (ownFolder && p.Started == 0) continue;
    auto peer = ParseDeviceID(p.SyncthingPeerId);
    if (!peer) {
      Log().Error("setServices parse device id from string error", {{"error", peer.error()}});
      return;
    }
    std::string peerId = DeviceIDString(*peer);
    devices.push_back({peerId, {}, {}});
    DeviceConfiguration device;
    device.deviceID = peerId;
    device.name = p.MachineCode;
    device.addresses = {"dynamic"};
    device.introducer = true;
    putById(config.devices, std::move(device), [](const DeviceConfiguration& d) { return d.deviceID; });
  }
  if (!id.empty()) {
    putById(config.folders, defaultFolderConfig(id, label, path, s.Started < 2, std::move(devices)),
            [](const FolderConfiguration& f) { return f.id; });
  }
  writeStignore(path);
}

}  // namespace

SyncConfig NewSyncConfig(const DeviceID& self, std::string apiKey) {
  SyncConfig config;
  config.gui.apiKey = std::move(apiKey);
  config.defaults.folder.path = "~";
  config.defaults.folder.devices = {{DeviceIDString(self), {}, {}}};
  return config;
}

FolderConfiguration defaultFolderConfig(const std::string& id, const std::string& label,
                                        const std::string& path, bool paused,
                                        std::vector<FolderDeviceConfiguration> devices) {
  FolderConfiguration f;
  f.id = id;
  f.label = label;
  f.path = path;
  f.paused = paused;
  f.devices = std::move(devices);
  f.type = "sendreceive";
  f.filesystemType = "basic";
  f.rescanIntervalS = 3600;
  f.fsWatcherEnabled = true;
  f.fsWatcherDelayS = 10;
  f.ignorePerms = true;
  f.autoNormalize = true;
  f.minDiskFree = {1, "%"};
  f.versioning = trashcan();
  f.order = "newestFirst";
  f.maxConflicts = 0;
  f.weakHashThresholdPct = 25;
  f.markerName = kFolderMarker;
  f.maxConcurrentWrites = 2;
  return f;
}

std::string StignoreText() {
  std::string text;
  for (const auto& rule : fennox_utils::IgnExps()) {
    if (!text.empty()) text.push_back('\n');
    text += rule.Stignore;
  }
  return text;
}

core::Result<void> setConfig(SyncConfig& config, const DeviceID& self, const SyncConfigEnv& env) {
  config.defaults.ignoreLines.clear();
  for (const auto& rule : fennox_utils::IgnExps()) config.defaults.ignoreLines.push_back(rule.Stignore);
  config.defaults.folder.versioning = trashcan();

  int port = env.guiPort ? env.guiPort() : core::getFreePortOrPanic("127.0.0.1", {kGuiPort});
  config.gui.address = "127.0.0.1:" + std::to_string(port);

  config.options.globalAnnServers = {env.discoveryServer};
  config.options.listenAddresses = env.listenAddresses;
  config.options.listenAddresses.push_back("dynamic+" + env.apiBaseUrl + kRelayPoolPath);
  config.options.stunServers = {env.stunServer};
  config.options.localAnnEnabled = env.network.localAnnounceEnabled;
  config.options.globalAnnEnabled = env.network.globalAnnounceEnabled;
  config.options.relaysEnabled = env.network.relaysEnabled;
  config.options.natEnabled = env.network.natEnabled;
  config.options.autoUpgradeIntervalH = 0;

  config.folders.clear();
  config.devices.clear();
  for (const SyncedService& synced : env.services()) perService(config, self, env, synced);
  return {};
}

}  // namespace sync_engine
