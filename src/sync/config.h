// The sync engine's configuration record, with the engine's own option names and defaults, and
// how the daemon fills it from its running services. WriteConfigXml (sync_xml.h) serialises it to
// the engine's "config.xml".
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/settings.h"
#include "fennox_utils/records.h"
#include "sync/device_id.h"

namespace sync_engine {

inline constexpr int kSyncConfigVersion = 37;
inline constexpr char kRecycleBin[] = ".RecycleTrashBin";
inline constexpr char kFolderMarker[] = ".stfolder";

struct SyncSize {
  double value = 0;
  std::string unit;
};

struct VersioningConfiguration {
  std::string type;  // empty: no versioning
  std::vector<std::pair<std::string, std::string>> params;  // key, value
  int cleanupIntervalS = 3600;
  std::string fsPath;
  std::string fsType = "basic";
};

struct FolderDeviceConfiguration {
  std::string deviceID;  // text form
  std::string introducedBy;
  std::string encryptionPassword;
};

struct FolderConfiguration {
  std::string id, label, path;
  std::string type = "sendreceive";
  std::string filesystemType = "basic";
  int rescanIntervalS = 3600;
  bool fsWatcherEnabled = true;
  int fsWatcherDelayS = 10;
  bool ignorePerms = false;
  bool autoNormalize = true;
  std::vector<FolderDeviceConfiguration> devices;
  SyncSize minDiskFree{1, "%"};
  VersioningConfiguration versioning;
  int copiers = 0;
  int pullerMaxPendingKiB = 0;
  int hashers = 0;
  std::string order = "random";
  bool ignoreDelete = false;
  int scanProgressIntervalS = 0;
  int pullerPauseS = 0;
  int maxConflicts = 10;
  bool disableSparseFiles = false;
  bool disableTempIndexes = false;
  bool paused = false;
  int weakHashThresholdPct = 25;
  std::string markerName = kFolderMarker;
  bool copyOwnershipFromParent = false;
  int modTimeWindowS = 0;
  int maxConcurrentWrites = 2;
  bool disableFsync = false;
  std::string blockPullOrder = "standard";
  std::string copyRangeMethod = "standard";
  bool caseSensitiveFS = false;
  bool junctionsAsDirs = false;
  bool syncOwnership = false;
  bool sendOwnership = false;
  bool syncXattrs = false;
  bool sendXattrs = false;
};

struct DeviceConfiguration {
  std::string deviceID;  // text form
  std::string name;
  std::vector<std::string> addresses{"dynamic"};
  std::string compression = "metadata";
  std::string certName;
  bool introducer = false;
  bool skipIntroductionRemovals = false;
  std::string introducedBy;
  bool paused = false;
  bool autoAcceptFolders = false;
  int maxSendKbps = 0;
  int maxRecvKbps = 0;
  int maxRequestKiB = 0;
  bool untrusted = false;
  int remoteGUIPort = 0;
};

struct GUIConfiguration {
  bool enabled = true;
  bool useTLS = false;
  bool debugging = false;
  std::string address = "127.0.0.1:8384";
  std::string apiKey;
  std::string theme = "default";
};

struct OptionsConfiguration {
  std::vector<std::string> listenAddresses{"default"};
  std::vector<std::string> globalAnnServers{"default"};
  bool globalAnnEnabled = true;
  bool localAnnEnabled = true;
  int localAnnPort = 21027;
  std::string localAnnMCAddr = "[ff12::8384]:21027";
  int maxSendKbps = 0;
  int maxRecvKbps = 0;
  int reconnectIntervalS = 60;
  bool relaysEnabled = true;
  int relayReconnectIntervalM = 10;
  bool startBrowser = true;
  bool natEnabled = true;
  int natLeaseM = 60;
  int natRenewalM = 30;
  int natTimeoutS = 10;
  int urAccepted = 0;
  int urSeen = 0;
  std::string urUniqueID;
  std::string urURL = "https://data.syncthing.net/newdata";
  bool urPostInsecurely = false;
  int urInitialDelayS = 1800;
  bool restartOnWakeup = true;
  int autoUpgradeIntervalH = 12;
  bool upgradeToPreReleases = false;
  int keepTemporariesH = 24;
  bool cacheIgnoredFiles = false;
  int progressUpdateIntervalS = 5;
  bool limitBandwidthInLan = false;
  SyncSize minHomeDiskFree{1, "%"};
  std::string releasesURL = "https://upgrades.syncthing.net/meta.json";
  bool overwriteRemoteDevNames = false;
  int tempIndexMinBlocks = 10;
  std::vector<std::string> unackedNotificationIDs{"authenticationUserAndPassword"};
  int trafficClass = 0;
  bool setLowPriority = true;
  int maxFolderConcurrency = 0;
  std::string crashReportingURL = "https://crash.syncthing.net/newcrash";
  bool crashReportingEnabled = true;
  int stunKeepaliveStartS = 180;
  int stunKeepaliveMinS = 20;
  std::vector<std::string> stunServers{"default"};
  std::string databaseTuning = "auto";
  int maxConcurrentIncomingRequestKiB = 0;
  bool announceLANAddresses = true;
  bool sendFullIndexOnUpgrade = false;
  int connectionLimitEnough = 0;
  int connectionLimitMax = 0;
  bool insecureAllowOldTLSVersions = false;
};

struct SyncDefaults {
  FolderConfiguration folder;
  DeviceConfiguration device;
  std::vector<std::string> ignoreLines;
};

// The whole configuration.
struct SyncConfig {
  int version = kSyncConfigVersion;
  std::vector<FolderConfiguration> folders;
  std::vector<DeviceConfiguration> devices;
  GUIConfiguration gui;
  OptionsConfiguration options;
  SyncDefaults defaults;
};

// A fresh configuration for the device self: the engine's defaults, the default folder shared
// with self (path "~"), and apiKey as the GUI API key.
SyncConfig NewSyncConfig(const DeviceID& self, std::string apiKey);

// The daemon's folder template with the given values filled in.
FolderConfiguration defaultFolderConfig(const std::string& id, const std::string& label,
                                        const std::string& path, bool paused,
                                        std::vector<FolderDeviceConfiguration> devices);

// One running service as the configuration writer sees it.
struct SyncedService {
  std::shared_ptr<const fennox_utils::Service> record;  // read whole, never half replaced
  std::string folder;                                   // basePath joined with servePath
};

// What setConfig draws on besides the record.
struct SyncConfigEnv {
  std::string discoveryServer;  // the only global discovery server
  std::string stunServer;       // the only STUN server
  std::string apiBaseUrl;       // the relay pool address is "dynamic+" + apiBaseUrl + path
  // LAN discovery, global discovery, relays and NAT traversal, each on or off.
  core::SyncNetworkSettings network;
  // The tcp:// and quic:// listen addresses fixed when the process started.
  std::vector<std::string> listenAddresses;
  // The running services, in any order.
  std::function<std::vector<SyncedService>()> services = [] {
    return std::vector<SyncedService>{};
  };
  // Called with a folder that is missing or not a directory, to be watched for its marker. Must
  // not block.
  std::function<void(const std::string& folder)> watchFolder = [](const std::string&) {};
  // The GUI port for this launch; default: 8384 when free on 127.0.0.1, else any free port.
  std::function<int()> guiPort;
};

// Rebuilds config from the running services: daemon-wide options (GUI address, listen addresses,
// discovery, STUN, the network features of env.network, no automatic upgrades, new-folder defaults with the skip table's ignore lines),
// then one folder per service with started sync peers, shared with those peers, and one device
// per peer. Writes ".stfolder/.stfile" and ".stignore" into each configured folder. Every
// per-service problem is logged and that service (or the rest of its peers) skipped; the result
// is always success.
core::Result<void> setConfig(SyncConfig& config, const DeviceID& self, const SyncConfigEnv& env);

// The ignore file's content: the skip table's lines joined by line feeds.
std::string StignoreText();

}  // namespace sync_engine
