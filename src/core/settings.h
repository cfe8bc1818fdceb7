// Where the daemon keeps its files, and the deployment settings it reads at start.
#pragma once

#include <string>
#include <vector>

#include "core/error.h"

namespace core {

inline constexpr char kSettingsFileName[] = "tarnwell.json";
inline constexpr char kDefaultRunDir[] = "/var/run/tarnwell";

// The daemon's directories, without trailing slashes.
struct Dirs {
  std::string installDir;  // holds the executable and the port file
  std::string dbDir;       // service.db, the per-service databases, tarnwell.json
  std::string runDir;      // the IPC socket and its lock file; not created here
};

// Reads the directories: each from its environment variable when that is set and not empty
// (TARNWELL_INSTALL_DIR, TARNWELL_DB_DIR, TARNWELL_RUN_DIR), otherwise installDir = directory of
// the executable (a relative executable path counts from the directory the process started in,
// after a leading "./" is dropped), dbDir = DefaultDbDir(), runDir = kDefaultRunDir. dbDir is
// created with its missing parents (mode 0755); failing to create it is ignored. Fails only when
// the executable path cannot be found.
Result<Dirs> LoadDirs();

// The run directory alone, as LoadDirs finds it (TARNWELL_RUN_DIR, else kDefaultRunDir), for the
// local clients of the IPC socket: it creates nothing and needs no rights.
std::string RunDir();

// The sync engine's features that reach beyond the addresses the daemon configures: each true
// keeps the engine's own default, false switches the feature off (tests, and people who want the
// engine quiet on their network).
struct SyncNetworkSettings {
  bool localAnnounceEnabled = true;   // LAN discovery broadcasts and multicasts
  bool globalAnnounceEnabled = true;  // announcing to and asking the global discovery server
  bool relaysEnabled = true;          // connections through relays
  bool natEnabled = true;             // gateway search and port mapping (UPnP, NAT-PMP)
};

// Values that differ between deployments. No secret has a built-in value: the admin password and
// the peer-to-peer material are empty unless configured, and the three p2p values are paths of
// PEM files.
struct DeploymentSettings {
  std::string apiBaseUrl = "local";  // "local": the platform is answered by a local provider
  std::string serviceDomain = "tarnwell.local";
  std::vector<std::string> serverAddrs;  // relay host:port list
  std::string discoveryServer = "default";
  std::string stunServer = "default";
  std::string adminPassword;  // initial administrator password of the file services
  // For machines shared by several people: the file services' API then wants a login with a
  // user's password and the token it gives on every request. Off: every program on this machine
  // may use the API as the first administrator.
  bool requireLogin = false;
  std::string p2pCa;
  std::string p2pCert;
  std::string p2pKey;
  SyncNetworkSettings syncNetwork;
};

// Reads kSettingsFileName in dbDir, a JSON object with the keys apiBaseUrl, serviceDomain,
// ServerAddrs (array of strings), discoveryServer, stunServer, adminPassword, p2pCa, p2pCert,
// p2pKey and the booleans requireLogin, localAnnounceEnabled, globalAnnounceEnabled,
// relaysEnabled and natEnabled; absent keys, null values and an absent file keep the defaults,
// unknown keys are ignored. Then every environment variable that is set (even to an empty value)
// replaces its setting: TARNWELL_API_BASE_URL, TARNWELL_SERVICE_DOMAIN, TARNWELL_SERVER_ADDRS
// (comma-separated, blanks trimmed, empty entries dropped), TARNWELL_DISCOVERY_SERVER,
// TARNWELL_STUN_SERVER, TARNWELL_ADMIN_PASSWORD, TARNWELL_P2P_CA, TARNWELL_P2P_CERT,
// TARNWELL_P2P_KEY, and the booleans TARNWELL_REQUIRE_LOGIN, TARNWELL_LOCAL_ANNOUNCE_ENABLED,
// TARNWELL_GLOBAL_ANNOUNCE_ENABLED, TARNWELL_RELAYS_ENABLED, TARNWELL_NAT_ENABLED (true, 1, yes,
// on or false, 0, no, off, in any case).
// Errors: a malformed file or a value of the wrong type is kInvalid naming the file; a boolean
// variable with another value (an empty one too) is kInvalid naming the variable; a file that
// exists but cannot be read gives the read error.
Result<DeploymentSettings> LoadDeploymentSettings(const std::string& dbDir);

}  // namespace core
