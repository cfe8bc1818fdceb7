#include "filemanager/token.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <chrono>
#include <optional>

#include "filemanager/routes.h"
#include "filemanager/users.h"

namespace filemanager {
namespace {

// The user's and the service's description in the token: "id", "locale", "viewMode", "perm",
// "commands", "service_id", "service_name", "serve_path", "service_type", "lockPassword",
// "version".
boost::json::object userInfo(const data& d, const User& user) {
  // Whoever holds the token can read these fields, because the claims are encoded and not
  // encrypted. The password hash, the scope and the rules are not copied.
  boost::json::object o;
  o["id"] = user.ID;
  o["locale"] = user.Locale;
  o["viewMode"] = user.ViewMode;
  o["perm"] = ToJson(user.Perm);
  boost::json::array commands;
  for (const auto& c : user.Commands) commands.emplace_back(c);
  o["commands"] = std::move(commands);
  o["service_id"] = d.service->Id;
  o["service_name"] = d.service->Name;
  o["serve_path"] = servePathSegments(d.servePath);
  o["service_type"] = d.service->ServiceTypeId;
  o["lockPassword"] = user.LockPassword;
  boost::json::object version;
  version["version"] = d.service->Version.Version;
  version["cloudify"] = d.service->Version.Cloudify;
  version["webdav"] = d.service->Version.Webdav;
  version["subdisk"] = d.service->Version.Subdisk;
  o["version"] = std::move(version);
  return o;
}

std::string tokenHeader() { return base64Url(R"({"alg":"HS256","typ":"JWT"})"); }

// The base64url HMAC-SHA256 of signingInput under key.
core::Result<std::string> signatureOf(std::string_view signingInput, std::string_view key) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int macLen = 0;
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(signingInput.data()), signingInput.size(), mac,
           &macLen) == nullptr) {
    return core::Fail(core::ErrorKind::kInternal, "token signing failed");
  }
  return base64Url(std::string_view(reinterpret_cast<const char*>(mac), macLen));
}

// Base64url without padding back to bytes; nullopt for a character outside the alphabet or a
// length no encoding has.
std::optional<std::string> unBase64Url(std::string_view text) {
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  unsigned bits = 0;
  int count = 0;
  for (char c : text) {
    int v = c >= 'A' && c <= 'Z'   ? c - 'A'
            : c >= 'a' && c <= 'z' ? c - 'a' + 26
            : c >= '0' && c <= '9' ? c - '0' + 52
            : c == '-'             ? 62
            : c == '_'             ? 63
                                   : -1;
    if (v < 0) return std::nullopt;
    bits = bits << 6 | static_cast<unsigned>(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<char>((bits >> count) & 0xff));
    }
  }
  return out;
}

// The login of a service that requires one: the body {"username", "password"} must name a user
// and its password; 403 otherwise, alike for an unknown user and a wrong password.
asio::awaitable<Answer> passwordLogin(Request& req, Response& res, data& d) {
  auto body = co_await decodeJSONObject(req);
  if (!body) co_return answer(400, body.error());
  auto name = textMember(*body, "username");
  auto password = textMember(*body, "password");
  if (!name || !password) co_return answer(400, !name ? name.error() : password.error());
  auto user = name->empty() ? core::Result<User>(std::unexpected(ErrNotExist))
                            : d.store->Users->Get(d.servePath, UserKey{*name});
  if (!user && !user.error().IsKind(core::ErrorKind::kNotExist)) {
    co_return answer(500, user.error());
  }
  if (!user || password->empty() || !CheckPwd(*password, user->Password)) co_return answer(403);
  co_return printToken(res, d, *user);
}

}  // namespace

std::string base64Url(std::string_view data) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  // Rounds up to whole groups of three, which is an upper bound: without padding the last group
  // may be shorter.
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Bytes from 0x80 up would turn negative where char is signed and spoil the bits shifted in
  // above them.
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(data[k]); };
  // Three bytes become four groups of six bits. FB EF FF gives 62, 62, 63, 63 and so "--__", the
  // two letters in which this alphabet differs from plain base64.
  for (; i + 2 < data.size(); i += 3) {
    unsigned v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    for (int shift : {18, 12, 6, 0}) out.push_back(kAlphabet[(v >> shift) & 63]);
  }
  // One byte left over gives two letters and two bytes give three, with the missing bits as zero.
  // The single byte "f" (0x66) gives 25 and 32, so "Zg".
  if (std::size_t rest = data.size() - i; rest > 0) {
    unsigned v = byte(i) << 16 | (rest == 2 ? byte(i + 1) << 8 : 0);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    if (rest == 2) out.push_back(kAlphabet[(v >> 6) & 63]);
  }
  return out;
}

core::Result<std::string> signToken(std::string_view claimsJson, std::string_view key) {
  std::string signingInput = tokenHeader() + "." + base64Url(claimsJson);
  auto signature = signatureOf(signingInput, key);
  if (!signature) return std::unexpected(signature.error());
  return signingInput + "." + *signature;
}

core::Result<std::uint64_t> tokenUserId(std::string_view token, std::string_view key,
                                        std::chrono::system_clock::time_point now) {
  auto refused = [] { return core::Fail(core::ErrorKind::kPermission, "invalid session token"); };
  std::size_t first = token.find('.');
  std::size_t second = first == std::string_view::npos ? first : token.find('.', first + 1);
  if (second == std::string_view::npos || token.substr(0, first) != tokenHeader()) return refused();
  auto signature = signatureOf(token.substr(0, second), key);
  if (!signature || !ConstantTimeEqual(*signature, token.substr(second + 1))) return refused();
  auto claimsText = unBase64Url(token.substr(first + 1, second - first - 1));
  if (!claimsText) return refused();
  boost::system::error_code ec;
  boost::json::value claims = boost::json::parse(*claimsText, ec);
  const boost::json::object* o = ec ? nullptr : claims.if_object();
  if (o == nullptr) return refused();
  const boost::json::value* exp = o->if_contains("exp");
  const boost::json::value* user = o->if_contains("user");
  const boost::json::value* id =
      user != nullptr && user->is_object() ? user->as_object().if_contains("id") : nullptr;
  auto nowSeconds =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  if (exp == nullptr || !exp->is_int64() || exp->as_int64() <= nowSeconds) return refused();
  if (id == nullptr || !(id->is_uint64() || (id->is_int64() && id->as_int64() >= 0))) {
    return refused();
  }
  return id->to_number<std::uint64_t>();
}

std::string requestToken(const http_server::Request& req) {
  std::string_view header = req.Header().Get("X-Auth");
  return header.empty() ? req.Query("auth") : std::string(header);
}


boost::json::array servePathSegments(std::string_view servePath) {
  boost::json::array parts;
  std::size_t start = 0;
  for (;;) {
    auto slash = servePath.find('/', start);
    // At the last part slash is npos, which as a length means the rest of the text. After a
    // trailing slash the rest is empty, so "/srv/" still ends with an empty part.
    parts.emplace_back(servePath.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  // "/srv/data" splits into "", "srv" and "data" and loses the empty first part. "/" gives two
  // empty parts and keeps one.
  if (parts.size() >= 2) parts.erase(parts.begin());
  return parts;
}

Answer printToken(Response& res, const data& d, const User& user) {
  // Read once, so that exp and iat lie exactly 7200 seconds apart.
  auto now = std::chrono::system_clock::now();
  auto seconds = [](std::chrono::system_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  };
  boost::json::object claims;
  claims["user"] = userInfo(d, user);
  claims["exp"] = seconds(now + std::chrono::hours(2));
  claims["iat"] = seconds(now);
  claims["iss"] = "Tarnwell";
  auto token = signToken(boost::json::serialize(claims), d.settings.Key);
  if (!token) return answer(500, token.error());
  res.Header().Set("Content-Type", "cty");
  res.SetBody(std::move(*token));
  return answer(0);
}

// The token of the first administrator; with requireLogin, of the user whose name and password
// the body gives.
asio::awaitable<Answer> loginHandler(Request& req, Response& res, data& d) {
  if (d.requireLogin) co_return co_await passwordLogin(req, res, d);
  auto user = d.store->Users->Get(d.servePath, UserKey{std::uint64_t{1}});
  if (!user) co_return answer(500, user.error());
  co_return printToken(res, d, *user);
}

// The claims are built anew from d.actor(), so the two hours start again at this call.
asio::awaitable<Answer> renewHandler(Request&, Response& res, data& d) {
  co_return printToken(res, d, d.actor());
}

}  // namespace filemanager
