// The rules of user administration that do not depend on HTTP: user names as folder names,
// home folders, password hashing, and what a request may change.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "filemanager/records.h"
#include "filemanager/storage.h"

namespace filemanager {

// A user name fit to name a folder: blanks trimmed, every ".." deleted, every character other
// than letters, digits, "@", "_", "-" and "." replaced by "-", runs of "-" made one.
std::string cleanUsername(std::string_view name);

// The home folder for a new user, created when the settings ask for it (CreateUserDir), with
// missing parents (0777), inside servedFolder (an absolute scope also names a folder there).
// With the default scope the home is "<default scope>/users/<clean name>"; a name that cleans
// to "", "-" or "." is kInvalid "invalid user for home dir creation". Returns the scope to
// store.
core::Result<std::string> MakeUserDir(const Settings& settings, std::string_view username,
                                      std::string_view userScope,
                                      const std::string& servedFolder);

// The bcrypt hash (cost 10) of password, from libxcrypt.
core::Result<std::string> HashPwd(std::string_view password);
// Whether password matches hash; the comparison takes the same time wherever they differ.
bool CheckPwd(std::string_view password, std::string_view hash);

// Texts compared in constant time (for their length's sake only the length leaks).
bool ConstantTimeEqual(std::string_view a, std::string_view b);

// The body of the user routes: "what", "which", "data".
struct ModifyUserRequest {
  std::string What;
  std::vector<std::string> Which;
  User Data;
};

// Decodes a user route's body: empty is ErrEmptyRequest, invalid JSON the decoding error,
// "what" other than "user" ErrInvalidDataType.
core::Result<ModifyUserRequest> getUser(std::string_view body);

// What a route answers instead of going on: an HTTP status and the error to show, if any.
struct Refusal {
  int status = 0;
  std::optional<core::Error> error;
};

// Prepares a user creation: refuses a request with "which" (400) or without password (400
// "password is empty"), hashes the password (500 on failure), makes the home folder (500,
// logged) and puts it in Data.Scope. On success the caller saves req.Data.
std::optional<Refusal> PrepareUserCreate(ModifyUserRequest& req, const Settings& settings,
                                         const std::string& servedFolder);

// Prepares a change of user routeID by acting: the field names to pass to Update (empty: the
// whole record), with the password in req.Data hashed where it is written. Refusals: another
// id in the data (400); "all" by a non-admin (403); "password" by a non-admin whose password
// is locked (403) or empty (400 "password is empty"); "scope", "perm", "username",
// "lockPassword", "commands" or "rules" by a non-admin (403); a failing hash or stored-user
// read (500).
struct UserUpdate {
  std::vector<std::string> fields;
  std::optional<Refusal> refusal;
};
UserUpdate PrepareUserUpdate(ModifyUserRequest& req, std::uint64_t routeID, const User& acting,
                             UsersStore& users, std::string_view baseScope);

}  // namespace filemanager
