#include "sync/xml.h"

#include <charconv>
#include <initializer_list>
#include <string_view>

#include "core/xml_escape.h"

namespace sync_engine {
namespace {

std::string text(const std::string& s) { return s; }
std::string text(const char* s) { return s; }
std::string text(bool b) { return b ? "true" : "false"; }
std::string text(int n) { return std::to_string(n); }
std::string text(double d) {
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
  return std::string(buf, end);
}

struct Attr {
  template <typename T>
  Attr(std::string_view n, const T& v) : name(n), value(text(v)) {}
  std::string_view name;
  std::string value;
};

// Writes elements one per line, children indented by four spaces more than their parent.
class XmlOut {
 public:
  void Open(std::string_view name, std::initializer_list<Attr> attrs = {}) {
    start(name, attrs);
    out_ += ">\n";
    ++depth_;
  }
  void Close(std::string_view name) {
    --depth_;
    indent();
    out_.append("</").append(name).append(">\n");
  }
  template <typename T>
  void Leaf(std::string_view name, const T& value, std::initializer_list<Attr> attrs = {}) {
    start(name, attrs);
    out_.append(">").append(core::escape(text(value))).append("</").append(name).append(">\n");
  }
  template <typename T>
  void Leaves(std::string_view name, const std::vector<T>& values) {
    for (const T& v : values) Leaf(name, v);
  }
  std::string Take() { return std::move(out_); }

 private:
  void indent() { out_.append(static_cast<std::size_t>(depth_) * 4, ' '); }
  void start(std::string_view name, std::initializer_list<Attr> attrs) {
    indent();
    out_.append("<").append(name);
    for (const Attr& a : attrs) {
      out_.append(" ").append(a.name).append("=\"").append(core::escape(a.value)).append("\"");
    }
  }

  std::string out_;
  int depth_ = 0;
};

void size(XmlOut& x, std::string_view name, const SyncSize& s) {
  x.Leaf(name, s.value, {{"unit", s.unit}});
}

void folder(XmlOut& x, const FolderConfiguration& f) {
  x.Open("folder", {{"id", f.id},
                    {"label", f.label},
                    {"path", f.path},
                    {"type", f.type},
                    {"rescanIntervalS", f.rescanIntervalS},
                    {"fsWatcherEnabled", f.fsWatcherEnabled},
                    {"fsWatcherDelayS", f.fsWatcherDelayS},
                    {"ignorePerms", f.ignorePerms},
                    {"autoNormalize", f.autoNormalize}});
  x.Leaf("filesystemType", f.filesystemType);
  for (const auto& d : f.devices) {
    x.Open("device", {{"id", d.deviceID}, {"introducedBy", d.introducedBy}});
    x.Leaf("encryptionPassword", d.encryptionPassword);
    x.Close("device");
  }
  size(x, "minDiskFree", f.minDiskFree);
  const VersioningConfiguration& v = f.versioning;
  if (v.type.empty()) {
    x.Open("versioning");
  } else {
    x.Open("versioning", {{"type", v.type}});
  }
  for (const auto& [key, val] : v.params) x.Leaf("param", "", {{"key", key}, {"val", val}});
  x.Leaf("cleanupIntervalS", v.cleanupIntervalS);
  x.Leaf("fsPath", v.fsPath);
  x.Leaf("fsType", v.fsType);
  x.Close("versioning");
  x.Leaf("copiers", f.copiers);
  x.Leaf("pullerMaxPendingKiB", f.pullerMaxPendingKiB);
  x.Leaf("hashers", f.hashers);
  x.Leaf("order", f.order);
  x.Leaf("ignoreDelete", f.ignoreDelete);
  x.Leaf("scanProgressIntervalS", f.scanProgressIntervalS);
  x.Leaf("pullerPauseS", f.pullerPauseS);
  x.Leaf("maxConflicts", f.maxConflicts);
  x.Leaf("disableSparseFiles", f.disableSparseFiles);
  x.Leaf("disableTempIndexes", f.disableTempIndexes);
  x.Leaf("paused", f.paused);
  x.Leaf("weakHashThresholdPct", f.weakHashThresholdPct);
  x.Leaf("markerName", f.markerName);
  x.Leaf("copyOwnershipFromParent", f.copyOwnershipFromParent);
  x.Leaf("modTimeWindowS", f.modTimeWindowS);
  x.Leaf("maxConcurrentWrites", f.maxConcurrentWrites);
  x.Leaf("disableFsync", f.disableFsync);
  x.Leaf("blockPullOrder", f.blockPullOrder);
  x.Leaf("copyRangeMethod", f.copyRangeMethod);
  x.Leaf("caseSensitiveFS", f.caseSensitiveFS);
  x.Leaf("junctionsAsDirs", f.junctionsAsDirs);
  x.Leaf("syncOwnership", f.syncOwnership);
  x.Leaf("sendOwnership", f.sendOwnership);
  x.Leaf("syncXattrs", f.syncXattrs);
  x.Leaf("sendXattrs", f.sendXattrs);
  x.Close("folder");
}

void device(XmlOut& x, const DeviceConfiguration& d) {
  std::initializer_list<Attr> attrs = {{"id", d.deviceID},
                                       {"name", d.name},
                                       {"compression", d.compression},
                                       {"introducer", d.introducer},
                                       {"skipIntroductionRemovals", d.skipIntroductionRemovals},
                                       {"introducedBy", d.introducedBy}};
  x.Open("device", attrs);
  x.Leaves("address", d.addresses);
  x.Leaf("paused", d.paused);
  x.Leaf("autoAcceptFolders", d.autoAcceptFolders);
  x.Leaf("maxSendKbps", d.maxSendKbps);
  x.Leaf("maxRecvKbps", d.maxRecvKbps);
  x.Leaf("maxRequestKiB", d.maxRequestKiB);
  x.Leaf("untrusted", d.untrusted);
  x.Leaf("remoteGUIPort", d.remoteGUIPort);
  x.Close("device");
}

void gui(XmlOut& x, const GUIConfiguration& g) {
  x.Open("gui", {{"enabled", g.enabled}, {"tls", g.useTLS}, {"debugging", g.debugging}});
  x.Leaf("address", g.address);
  x.Leaf("apikey", g.apiKey);
  x.Leaf("theme", g.theme);
  x.Close("gui");
}

void options(XmlOut& x, const OptionsConfiguration& o) {
  x.Open("options");
  x.Leaves("listenAddress", o.listenAddresses);
  x.Leaves("globalAnnounceServer", o.globalAnnServers);
  x.Leaf("globalAnnounceEnabled", o.globalAnnEnabled);
  x.Leaf("localAnnounceEnabled", o.localAnnEnabled);
  x.Leaf("localAnnouncePort", o.localAnnPort);
  x.Leaf("localAnnounceMCAddr", o.localAnnMCAddr);
  x.Leaf("maxSendKbps", o.maxSendKbps);
  x.Leaf("maxRecvKbps", o.maxRecvKbps);
  x.Leaf("reconnectionIntervalS", o.reconnectIntervalS);
  x.Leaf("relaysEnabled", o.relaysEnabled);
  x.Leaf("relayReconnectIntervalM", o.relayReconnectIntervalM);
  x.Leaf("startBrowser", o.startBrowser);
  x.Leaf("natEnabled", o.natEnabled);
  x.Leaf("natLeaseMinutes", o.natLeaseM);
  x.Leaf("natRenewalMinutes", o.natRenewalM);
  x.Leaf("natTimeoutSeconds", o.natTimeoutS);
  x.Leaf("urAccepted", o.urAccepted);
  x.Leaf("urSeen", o.urSeen);
  x.Leaf("urUniqueID", o.urUniqueID);
  x.Leaf("urURL", o.urURL);
  x.Leaf("urPostInsecurely", o.urPostInsecurely);
  x.Leaf("urInitialDelayS", o.urInitialDelayS);
  x.Leaf("restartOnWakeup", o.restartOnWakeup);
  x.Leaf("autoUpgradeIntervalH", o.autoUpgradeIntervalH);
  x.Leaf("upgradeToPreReleases", o.upgradeToPreReleases);
  x.Leaf("keepTemporariesH", o.keepTemporariesH);
  x.Leaf("cacheIgnoredFiles", o.cacheIgnoredFiles);
  x.Leaf("progressUpdateIntervalS", o.progressUpdateIntervalS);
  x.Leaf("limitBandwidthInLan", o.limitBandwidthInLan);
  size(x, "minHomeDiskFree", o.minHomeDiskFree);
  x.Leaf("releasesURL", o.releasesURL);
  x.Leaf("overwriteRemoteDeviceNamesOnConnect", o.overwriteRemoteDevNames);
  x.Leaf("tempIndexMinBlocks", o.tempIndexMinBlocks);
  x.Leaves("unackedNotificationID", o.unackedNotificationIDs);
  x.Leaf("trafficClass", o.trafficClass);
  x.Leaf("setLowPriority", o.setLowPriority);
  x.Leaf("maxFolderConcurrency", o.maxFolderConcurrency);
  x.Leaf("crashReportingURL", o.crashReportingURL);
  x.Leaf("crashReportingEnabled", o.crashReportingEnabled);
  x.Leaf("stunKeepaliveStartS", o.stunKeepaliveStartS);
  x.Leaf("stunKeepaliveMinS", o.stunKeepaliveMinS);
  x.Leaves("stunServer", o.stunServers);
  x.Leaf("databaseTuning", o.databaseTuning);
  x.Leaf("maxConcurrentIncomingRequestKiB", o.maxConcurrentIncomingRequestKiB);
  x.Leaf("announceLANAddresses", o.announceLANAddresses);
  x.Leaf("sendFullIndexOnUpgrade", o.sendFullIndexOnUpgrade);
  x.Leaf("connectionLimitEnough", o.connectionLimitEnough);
  x.Leaf("connectionLimitMax", o.connectionLimitMax);
  x.Leaf("insecureAllowOldTLSVersions", o.insecureAllowOldTLSVersions);
  x.Close("options");
}

}  // namespace

std::string SyncConfigXml(const SyncConfig& config) {
  XmlOut x;
  x.Open("configuration", {{"version", config.version}});
  for (const auto& f : config.folders) folder(x, f);
  for (const auto& d : config.devices) device(x, d);
  gui(x, config.gui);
  x.Leaf("ldap", "");
  options(x, config.options);
  x.Open("defaults");
  folder(x, config.defaults.folder);
  device(x, config.defaults.device);
  x.Open("ignores");
  x.Leaves("line", config.defaults.ignoreLines);
  x.Close("ignores");
  x.Close("defaults");
  x.Close("configuration");
  return x.Take();
}

}  // namespace sync_engine
