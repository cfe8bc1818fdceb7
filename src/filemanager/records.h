// The file manager's stored records (users, share links, settings, product settings) and their
// JSON forms. Keys are written in the order listed here; maps in sorted key order.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"

namespace filemanager {

// "admin", "execute", "create", "rename", "modify", "delete", "share", "download".
struct Permissions {
  bool Admin = false;
  bool Execute = false;
  bool Create = false;
  bool Rename = false;
  bool Modify = false;
  bool Delete = false;
  bool Share = false;
  bool Download = false;
  bool operator==(const Permissions&) const = default;
};

// Listing order: "by", "asc".
struct Sorting {
  std::string By;
  bool Asc = false;
  bool operator==(const Sorting&) const = default;
};

// A path rule: "regex", "allow", "path", "regexp" ({"raw": pattern}). The compiled pattern is
// built by whoever matches rules and is never stored.
struct Rule {
  bool Regex = false;
  bool Allow = false;
  std::string Path;  // a path prefix (Regex false)
  std::string Raw;   // the pattern text (Regex true)
  bool operator==(const Rule&) const = default;
};

struct User {
  std::uint64_t ID = 0;  // assigned on first save
  std::string Username;  // unique
  std::string Password;  // bcrypt hash; blanked before a user is sent to a client
  std::string Scope;     // home folder, relative to the base scope unless it begins with "/"
  std::string Locale;
  bool LockPassword = false;  // a non-admin user may not change the password
  std::string ViewMode;
  Permissions Perm;
  std::vector<std::string> Commands;  // patterns of commands the user may run
  struct Sorting Sorting;
  std::vector<Rule> Rules;

  // The user's file-system view, never stored: the absolute, cleaned home folder every path of
  // the user resolves below. Empty until Clean sets it (see FullPath in storage.h).
  std::string Home;

  bool operator==(const User&) const = default;
};

// Values copied into new users: "scope", "locale", "viewMode", "sorting", "perm", "commands".
struct UserDefaults {
  std::string Scope;
  std::string Locale;
  std::string ViewMode;
  struct Sorting Sorting;
  Permissions Perm;
  std::vector<std::string> Commands;
  bool operator==(const UserDefaults&) const = default;
};

// The file manager's settings: "key", "createUserDir", "defaults", "commands", "shell", "rules".
struct Settings {
  std::string Key;  // token signing key, raw bytes (Base64 in JSON)
  bool CreateUserDir = false;
  UserDefaults Defaults;
  std::map<std::string, std::vector<std::string>> Commands;  // hook event -> command texts
  std::vector<std::string> Shell;                            // shell prefix for hook commands
  std::vector<Rule> Rules;                                   // global path rules
  bool operator==(const Settings&) const = default;
};

// A share link: "hash", "path", "userID", "expire", "pass".
struct Link {
  std::string Hash;          // 8 characters; the record's id
  std::string Path;          // inside the owner's scope
  std::uint64_t UserID = 0;  // owner
  std::int64_t Expire = 0;   // Unix seconds; 0 = permanent
  std::string Pass;          // the link password, shown to the owner
  bool operator==(const Link&) const = default;
};

// One peer's credentials for a shared path: "username", "password", "expired_at" (RFC 3339 with
// fractional seconds and zone offset), "meta_data" (any JSON, kept unchanged; null when absent).
struct ShareUserPass {
  std::string Username;
  std::string Password;
  std::chrono::system_clock::time_point ExpiredAt;
  boost::json::value MetaData;
  bool operator==(const ShareUserPass&) const = default;
};

// Shared path (a folder's key ends with "/") -> credentials.
using ShareUserPassMap = std::map<std::string, std::vector<ShareUserPass>>;

// The product settings: "webdav_username", "webdav_password", "enable_webdav",
// "p2p_webdav_username", "p2p_webdav_password", "p2p_share_user_pass".
struct FennoxSettings {
  std::string WebdavUsername;
  std::string WebdavPassword;
  bool EnableWebdav = false;
  std::string P2pWebdavUsername;
  std::string P2pWebdavPassword;
  std::optional<ShareUserPassMap> P2pShareUserPass;  // nullopt renders as JSON null
  bool operator==(const FennoxSettings&) const = default;
};

// A point in time as the records write it: RFC 3339 in UTC with the fraction's trailing zeros
// dropped ("2023-11-14T22:13:20.12345Z").
std::string FormatTime(std::chrono::system_clock::time_point t);

// JSON forms, keys in the documented order.
boost::json::object ToJson(const Permissions& p);
boost::json::object ToJson(const Sorting& s);
boost::json::object ToJson(const Rule& r);
boost::json::object ToJson(const User& u);
boost::json::object ToJson(const UserDefaults& d);
boost::json::object ToJson(const Settings& s);
boost::json::object ToJson(const Link& l);
boost::json::object ToJson(const ShareUserPass& s);
boost::json::object ToJson(const FennoxSettings& f);

// Lenient decoding: unknown keys are ignored, missing keys and nulls leave zero values. A value
// of the wrong type is kInvalid "json: cannot unmarshal <kind> into field <key> of type <type>".
core::Result<Permissions> PermissionsFromJson(const boost::json::value& v);
core::Result<Rule> RuleFromJson(const boost::json::value& v);
core::Result<User> UserFromJson(const boost::json::value& v);
core::Result<UserDefaults> UserDefaultsFromJson(const boost::json::value& v);
core::Result<Settings> SettingsFromJson(const boost::json::value& v);
core::Result<Link> LinkFromJson(const boost::json::value& v);
core::Result<ShareUserPass> ShareUserPassFromJson(const boost::json::value& v);
core::Result<FennoxSettings> FennoxSettingsFromJson(const boost::json::value& v);

}  // namespace filemanager
