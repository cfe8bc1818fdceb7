/*
 * Finds the daemon's directories and builds its deployment settings from layered sources. Settings
 * start from the defaults in the struct, then applyFile overlays the JSON file and applyEnv
 * overlays the environment, so a variable wins over the file and the file over a default. Both
 * layers write through tables of pointers into the same DeploymentSettings, and the boolean table
 * is shared between them. Directories come from the environment first, with the executable's
 * location or fixed paths as fallback. The starting directory is captured during static
 * initialization, because a relative executable path has to be resolved against it later.
 */
#include "core/settings.h"

#include <unistd.h>

#include <boost/json.hpp>
#include <array>
#include <cctype>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "core/file_util.h"
#include "core/platform.h"

namespace core {
namespace {

// Gives an empty string when getcwd fails, which includes a path that does not fit in 4096 bytes
// with its terminator.
std::string currentDir() {
  std::string buf(4096, '\0');
  if (::getcwd(buf.data(), buf.size()) == nullptr) return "";
  buf.resize(std::char_traits<char>::length(buf.c_str()));
  return buf;
}

// The working directory the process started in, taken before anything could change it.
const std::string startDir = currentDir();

// The variable's value when it is set, else nullptr.
const char* envValue(const char* name) { return std::getenv(name); }

// A variable set to an empty value counts as unset here, so the caller's default applies; applyEnv
// differs and lets an empty text value replace the setting.
std::string dirFromEnv(const char* name) {
  const char* v = envValue(name);
  if (v == nullptr || *v == '\0') return "";
  return CleanPath(v);
}

// The directory part of path, cleaned; "/" for a file at the root.
std::string dirName(std::string_view path) {
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // The slash stays in the part handed to CleanPath, so a file at the root yields "/" and not an
  // empty string.
  return CleanPath(path.substr(0, slash + 1));
}

// Splits at commas, trims each item and drops the empty ones: "a:1, ,b:2," gives "a:1" and "b:2".
std::vector<std::string> splitList(std::string_view text) {
  std::vector<std::string> out;
  while (true) {
    auto comma = text.find(',');
    // Without a further comma the count is npos, and substr takes all the remaining text as the
    // last item.
    std::string item = TrimSpace(text.substr(0, comma));
    if (!item.empty()) out.push_back(std::move(item));
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

Error badFile(const std::string& file, std::string_view why) {
  std::string text = "parse " + file + ": ";
  text.append(why);
  return Error(ErrorKind::kInvalid, std::move(text));
}

// One boolean setting of s: its key, its variable and where it goes.
struct Flag {
  // The field pointer refers into the DeploymentSettings given to flags(), so a Flag must not
  // outlive that object.
  const char* key;
  const char* variable;
  bool* field;
};

// The one table behind both the file keys and the variables: a new boolean setting needs one row
// here, and the array size raised with it.
std::array<Flag, 5> flags(DeploymentSettings& s) {
  SyncNetworkSettings& net = s.syncNetwork;
  return {{
      {"requireLogin", "TARNWELL_REQUIRE_LOGIN", &s.requireLogin},
      {"localAnnounceEnabled", "TARNWELL_LOCAL_ANNOUNCE_ENABLED", &net.localAnnounceEnabled},
      {"globalAnnounceEnabled", "TARNWELL_GLOBAL_ANNOUNCE_ENABLED", &net.globalAnnounceEnabled},
      {"relaysEnabled", "TARNWELL_RELAYS_ENABLED", &net.relaysEnabled},
      {"natEnabled", "TARNWELL_NAT_ENABLED", &net.natEnabled},
  }};
}

// A boolean variable's value: true, 1, yes or on, or false, 0, no or off, in any case and with
// blanks around; anything else (an empty value too) is nullopt.
std::optional<bool> parseFlag(std::string_view text) {
  std::string lower;
  // tolower is undefined for negative values other than EOF, so bytes above 127 go through
  // unsigned char first.
  for (char c : TrimSpace(text)) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "true" || lower == "1" || lower == "yes" || lower == "on") return true;
  if (lower == "false" || lower == "0" || lower == "no" || lower == "off") return false;
  return std::nullopt;
}

// Overlays the file's values on s, checking the type of each known key. Fields are assigned as
// they are checked, so an error can leave s partly updated; LoadDeploymentSettings then returns
// the error and drops the object.
Result<void> applyFile(DeploymentSettings& s, const std::string& file, const std::string& content) {
  // The installed file explains every key in comments: they, and a trailing comma left after
  // uncommenting a key, are accepted.
  boost::json::parse_options options;
  options.allow_comments = true;
  options.allow_trailing_commas = true;
  boost::system::error_code ec;
  boost::json::value doc = boost::json::parse(content, ec, {}, options);
  if (ec) return std::unexpected(badFile(file, ec.message()));
  const boost::json::object* obj = doc.if_object();
  if (obj == nullptr) return std::unexpected(badFile(file, "not a JSON object"));

  const std::pair<const char*, std::string*> texts[] = {
      {"apiBaseUrl", &s.apiBaseUrl},     {"serviceDomain", &s.serviceDomain},
      {"discoveryServer", &s.discoveryServer}, {"stunServer", &s.stunServer},
      {"adminPassword", &s.adminPassword}, {"p2pCa", &s.p2pCa},
      {"p2pCert", &s.p2pCert},           {"p2pKey", &s.p2pKey},
  };
  for (const auto& [key, field] : texts) {
    const boost::json::value* v = obj->if_contains(key);
    // A null value is treated like an absent key, which lets a file name a key and still keep its
    // default.
    if (v == nullptr || v->is_null()) continue;
    if (!v->is_string()) return std::unexpected(badFile(file, std::string(key) + " is not a string"));
    *field = std::string(v->get_string());
  }
  if (const boost::json::value* v = obj->if_contains("ServerAddrs"); v != nullptr && !v->is_null()) {
    const boost::json::array* list = v->if_array();
    if (list == nullptr) return std::unexpected(badFile(file, "ServerAddrs is not an array"));
    // The list is collected aside and moved in only when every item is a string. It replaces the
    // previous list as a whole, so an empty array gives an empty list.
    std::vector<std::string> addrs;
    for (const auto& item : *list) {
      if (!item.is_string()) {
        return std::unexpected(badFile(file, "ServerAddrs holds a value that is not a string"));
      }
      addrs.emplace_back(item.get_string());
    }
    s.serverAddrs = std::move(addrs);
  }
  for (const Flag& flag : flags(s)) {
    const boost::json::value* v = obj->if_contains(flag.key);
    if (v == nullptr || v->is_null()) continue;
    if (!v->is_bool()) return std::unexpected(badFile(file, std::string(flag.key) + " is not a boolean"));
    *flag.field = v->get_bool();
  }
  return {};
}

// Runs after applyFile so that variables override the file. Being set is what counts for the text
// values: an empty TARNWELL_STUN_SERVER replaces "default" with an empty string.
Result<void> applyEnv(DeploymentSettings& s) {
  const std::pair<const char*, std::string*> texts[] = {
      {"TARNWELL_API_BASE_URL", &s.apiBaseUrl},
      {"TARNWELL_SERVICE_DOMAIN", &s.serviceDomain},
      {"TARNWELL_DISCOVERY_SERVER", &s.discoveryServer},
      {"TARNWELL_STUN_SERVER", &s.stunServer},
      {"TARNWELL_ADMIN_PASSWORD", &s.adminPassword},
      {"TARNWELL_P2P_CA", &s.p2pCa},
      {"TARNWELL_P2P_CERT", &s.p2pCert},
      {"TARNWELL_P2P_KEY", &s.p2pKey},
  };
  for (const auto& [name, field] : texts) {
    if (const char* v = envValue(name)) *field = v;
  }
  // A variable that is empty or holds only commas and blanks clears the list that came from the
  // file.
  if (const char* v = envValue("TARNWELL_SERVER_ADDRS")) s.serverAddrs = splitList(v);
  for (const Flag& flag : flags(s)) {
    const char* v = envValue(flag.variable);
    if (v == nullptr) continue;
    std::optional<bool> on = parseFlag(v);
    if (!on) {
      // Set but unrecognized values are refused, so a misspelled "flase" stops the load and does
      // not silently keep the earlier value.
      return std::unexpected(Error(ErrorKind::kInvalid, std::string(flag.variable) + ": \"" + v +
                                                            "\" is neither true, 1, yes, on nor false, 0, no, off"));
    }
    *flag.field = *on;
  }
  return {};
}

}  // namespace

Result<Dirs> LoadDirs() {
  Dirs dirs;
  dirs.installDir = dirFromEnv("TARNWELL_INSTALL_DIR");
  if (dirs.installDir.empty()) {
    // The executable is looked up only when no install directory is configured, so a failing
    // lookup matters only in that case.
    auto exe = ExecutablePath();
    if (!exe) return std::unexpected(exe.error());
    std::string path = *exe;
    // Started in /opt/t as "./bin/d", the path loses its "./", is joined to /opt/t/bin/d, and the
    // install directory becomes /opt/t/bin.
    if (path.empty() || path[0] != '/') {
      if (path.starts_with("./")) path.erase(0, 2);
      path = JoinPath(startDir, path);
    }
    dirs.installDir = dirName(path);
  }
  dirs.dbDir = dirFromEnv("TARNWELL_DB_DIR");
  if (dirs.dbDir.empty()) dirs.dbDir = DefaultDbDir();
  (void)MkdirAll(dirs.dbDir, 0755);  // a failure shows later, when the database is opened
  dirs.runDir = RunDir();
  return dirs;
}

std::string RunDir() {
  std::string dir = dirFromEnv("TARNWELL_RUN_DIR");
  return dir.empty() ? kDefaultRunDir : dir;
}

Result<DeploymentSettings> LoadDeploymentSettings(const std::string& dbDir) {
  DeploymentSettings settings;
  const std::string file = JoinPath(dbDir, kSettingsFileName);
  auto content = ReadFile(file);
  if (content) {
    if (auto r = applyFile(settings, file, *content); !r) return std::unexpected(r.error());
  } else if (!content.error().IsKind(ErrorKind::kNotExist)) {
    return std::unexpected(content.error());
  }
  if (auto r = applyEnv(settings); !r) return std::unexpected(r.error());
  return settings;
}

}  // namespace core
