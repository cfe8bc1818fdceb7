#include "filemanager/users.h"

#include <crypt.h>

#include <openssl/crypto.h>

#include <boost/json/parse.hpp>

#include <memory>

#include "core/file_util.h"
#include "core/json_record.h"
#include "core/log.h"
#include "fs/root.h"

namespace filemanager {
namespace {

// bcrypt reads this as a power of two, so 10 means 1024 rounds. Each hash records its own cost, so
// changing this affects new hashes and CheckPwd still accepts the old ones.
constexpr int kBcryptCost = 10;

// A user route's body as it arrives; "data" is decoded as a user once it is known to be there.
struct userBody {
  std::string what;
  std::vector<std::string> which;
  boost::json::value data;
};

template <typename R, typename F>
void visitFields(R& b, F&& f) requires std::is_same_v<std::remove_const_t<R>, userBody> {
  f("what", b.what);
  f("which", b.which);
  f("data", b.data);
}

// The slash is not in the set, so a cleaned name stays a single path component. Bytes from 0x80 up
// are not in it either.
bool allowedInName(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         c == '@' || c == '_' || c == '-' || c == '.';
}

std::string trimBlanks(std::string_view s) { return core::TrimSpace(s); }

// Creates path and its missing parents below the served folder, by descriptor: a link on the
// way is followed only while it stays inside.
core::Result<void> mkdirInside(const std::string& servedFolder, std::string_view path) {
  if (auto made = core::MkdirAll(servedFolder, 0777); !made) return made;
  auto root = fs::Root::Open(servedFolder);
  if (!root) return std::unexpected(root.error());
  return root->MkdirAll(path, 0777);
}

// Fields only an administrator may change: besides the home, the permissions and the name, the
// password lock, the allowed commands and the path rules, each of which would let a user lift
// a limit set on them.
bool adminOnly(std::string_view field) {
  return field == "scope" || field == "perm" || field == "username" || field == "lockPassword" ||
         field == "commands" || field == "rules";
}

}  // namespace

std::string cleanUsername(std::string_view name) {
  std::string s = trimBlanks(name);
  // Searches from the start again after each removal, because erasing can bring two dots together.
  // "a...b" becomes "a.b" and "a....b" becomes "ab".
  for (std::size_t pos; (pos = s.find("..")) != std::string::npos;) s.erase(pos, 2);
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (allowedInName(c)) {
      out += static_cast<char>(c);
      continue;
    }
    // One "-" for a whole multi-byte character.
    while (c >= 0xC0 && i + 1 < s.size() && (static_cast<unsigned char>(s[i + 1]) & 0xC0) == 0x80) {
      ++i;
    }
    // A run of replaced characters shrinks to one "-", also after a "-" that was in the name: "Ann
    // & Lee" becomes "Ann-Lee".
    if (out.empty() || out.back() != '-') out += '-';
  }
  return out;
}

core::Result<std::string> MakeUserDir(const Settings& settings, std::string_view username,
                                      std::string_view userScope,
                                      const std::string& servedFolder) {
  std::string scope = trimBlanks(userScope);
  // The three spellings of the base folder become one, so the comparisons below need to know just
  // ".".
  if (scope.empty() || scope == "./") scope = ".";
  if (!settings.CreateUserDir) return scope;

  std::string home = scope;
  // Comes before the test for ".", so a default scope of "." still gives each user a folder: "Ann
  // Lee" gets "./users/Ann-Lee". A scope that differs from the default is kept, and its folder is
  // created unless it is ".".
  if (scope == settings.Defaults.Scope) {
    std::string name = cleanUsername(username);
    // Names that clean to nothing usable, such as ".." (empty), "..." (".") or a single accented
    // letter ("-"), would otherwise share one folder or name the users folder itself.
    if (name.empty() || name == "-" || name == ".") {
      core::Log().Error("create user: invalid user for home dir creation: [" + name + "]");
      return core::Fail(core::ErrorKind::kInvalid, "invalid user for home dir creation");
    }
    home = settings.Defaults.Scope + "/users" + "/" + name;
  } else if (scope == ".") {
    return scope;
  }
  if (auto r = mkdirInside(servedFolder, home); !r) {
    core::Log().Error("create user: failed to mkdir user home dir: [" + home + "]",
                      {{"error", r.error()}});
    return std::unexpected(r.error());
  }
  if (home != scope) core::Log().Info("create user: mkdir user home dir: [" + home + "] successfully.");
  return home;
}

core::Result<std::string> HashPwd(std::string_view password) {
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  // With no random bytes passed in, the library draws the salt from the system, so hashing the
  // same password twice gives different texts.
  if (crypt_gensalt_rn("$2b$", kBcryptCost, nullptr, 0, salt, sizeof salt) == nullptr) {
    return std::unexpected(core::Error::FromErrno(errno, "bcrypt salt"));
  }
  // crypt_data is many kilobytes in size, so it goes on the heap. make_unique also zeroes it,
  // which crypt_r needs before first use.
  auto data = std::make_unique<crypt_data>();
  // crypt_r wants a terminated string, which a string_view does not promise.
  std::string pw(password);
  const char* hash = crypt_r(pw.c_str(), salt, data.get());
  // The library may report failure by a text starting with "*" and not by null. Without this test
  // that text would be stored as a hash.
  if (hash == nullptr || hash[0] == '*') {
    return std::unexpected(core::Error::FromErrno(errno != 0 ? errno : EINVAL, "bcrypt"));
  }
  return std::string(hash);
}

bool CheckPwd(std::string_view password, std::string_view hash) {
  auto data = std::make_unique<crypt_data>();
  std::string pw(password), setting(hash);
  // The stored hash serves as the setting: its prefix, cost and salt make crypt_r repeat the same
  // computation, and an equal password gives the same text.
  const char* got = crypt_r(pw.c_str(), setting.c_str(), data.get());
  return got != nullptr && got[0] != '*' && ConstantTimeEqual(got, hash);
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  // Contents of equal length are compared to the end, so the time taken does not tell where they
  // differ. A different length returns at once, and CRYPTO_memcmp relies on that since it takes
  // one size for both.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

core::Result<ModifyUserRequest> getUser(std::string_view body) {
  if (body.empty()) return std::unexpected(ErrEmptyRequest);
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(body, ec);
  if (ec) return core::Fail(core::ErrorKind::kInvalid, "invalid json: " + ec.message());
  auto decoded = core::RecordFromJson<userBody>(v, "user request");
  if (!decoded) return std::unexpected(decoded.error());
  ModifyUserRequest req{std::move(decoded->what), std::move(decoded->which), {}};
  if (!decoded->data.is_null()) {
    auto user = UserFromJson(decoded->data);
    if (!user) return std::unexpected(user.error());
    req.Data = std::move(*user);
  }
  if (req.What != "user") return std::unexpected(ErrInvalidDataType);
  return req;
}

std::optional<Refusal> PrepareUserCreate(ModifyUserRequest& req, const Settings& settings,
                                         const std::string& servedFolder) {
  if (!req.Which.empty()) return Refusal{400, std::nullopt};
  // Has to be tested before hashing: the hash of an empty password is not empty, so the store's
  // own check would let it pass.
  if (req.Data.Password.empty()) return Refusal{400, ErrEmptyPassword};
  auto hash = HashPwd(req.Data.Password);
  if (!hash) return Refusal{500, hash.error()};
  req.Data.Password = std::move(*hash);
  auto home = MakeUserDir(settings, req.Data.Username, req.Data.Scope, servedFolder);
  if (!home) return Refusal{500, home.error()};
  req.Data.Scope = std::move(*home);
  core::Log().Info("user: " + req.Data.Username + ", home dir: [" + req.Data.Scope + "].");
  return std::nullopt;
}

UserUpdate PrepareUserUpdate(ModifyUserRequest& req, std::uint64_t routeID, const User& acting,
                             UsersStore& users, std::string_view baseScope) {
  // A refusal comes with an empty field list, dropping the names gathered so far, so a request is
  // not applied in part.
  auto refuse = [](int status, std::optional<core::Error> error = std::nullopt) {
    return UserUpdate{{}, Refusal{status, std::move(error)}};
  };
  if (req.Data.ID != routeID) return refuse(400);
  bool admin = acting.Perm.Admin;

  // "all" has this meaning only as the single entry. Next to other names it is handled like a
  // field name.
  if (req.Which.size() == 1 && req.Which[0] == "all") {
    if (!admin) return refuse(403);
    if (!req.Data.Password.empty()) {
      auto hash = HashPwd(req.Data.Password);
      if (!hash) return refuse(500, hash.error());
      req.Data.Password = std::move(*hash);
    } else {
      // The whole record is about to be replaced, so an empty password would wipe the stored one.
      // The stored text is already a hash and is copied without hashing it again.
      auto stored = users.Get(baseScope, routeID);
      if (!stored) return refuse(500, stored.error());
      req.Data.Password = stored->Password;
    }
    // Neither a refusal nor field names: the caller goes on to Update with an empty list.
    return {};
  }

  UserUpdate out;
  for (const std::string& name : req.Which) {
    if (name == "password") {
      // The lock stops users from changing their own password but not an administrator.
      if (!admin && acting.LockPassword) return refuse(403);
      if (req.Data.Password.empty()) return refuse(400, ErrEmptyPassword);
      auto hash = HashPwd(req.Data.Password);
      if (!hash) return refuse(500, hash.error());
      req.Data.Password = std::move(*hash);
    } else if (!admin && adminOnly(name)) {
      return refuse(403);
    }
    // Requests use the JSON spelling and Update the capitalised one, so "viewMode" becomes
    // "ViewMode".
    std::string field = name;
    if (!field.empty() && field[0] >= 'a' && field[0] <= 'z') {
      field[0] = static_cast<char>(field[0] - 'a' + 'A');
    }
    out.fields.push_back(std::move(field));
  }
  return out;
}

}  // namespace filemanager
