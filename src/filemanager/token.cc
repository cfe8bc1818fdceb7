/*
 * Builds and signs the session tokens that the login and renew handlers answer with. Both handlers
 * pick a user and pass it to printToken, which collects the claims, has signToken encode and sign
 * their text, and puts the result in the response body. The claims are serialized once and that
 * exact text is signed, so the signature fits the bytes that are sent.
 */
#include "filemanager/token.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <boost/json/serialize.hpp>

#include <chrono>

#include "filemanager/routes.h"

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
  std::string signingInput = base64Url(R"({"alg":"HS256","typ":"JWT"})") + "." + base64Url(claimsJson);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int macLen = 0;
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(signingInput.data()), signingInput.size(), mac,
           &macLen) == nullptr) {
    return core::Fail(core::ErrorKind::kInternal, "token signing failed");
  }
  // The signature is the raw digest, not its hex text: 32 bytes, which become 43 letters.
  return signingInput + "." +
         base64Url(std::string_view(reinterpret_cast<const char*>(mac), macLen));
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

asio::awaitable<Answer> loginHandler(Request&, Response& res, data& d) {
  auto user = d.store->Users->Get(d.servePath, UserKey{std::uint64_t{1}});
  if (!user) co_return answer(500, user.error());
  co_return printToken(res, d, *user);
}

// The claims are built anew from d.actor(), so the two hours start again at this call.
asio::awaitable<Answer> renewHandler(Request&, Response& res, data& d) {
  co_return printToken(res, d, d.actor());
}

}  // namespace filemanager
