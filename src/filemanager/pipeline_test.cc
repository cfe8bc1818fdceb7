#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include <chrono>
#include <optional>
#include <string>

#include "filemanager/http_admission.h"
#include "filemanager/http_path.h"
#include "filemanager/http_peer_auth.h"
#include "filemanager/pipeline.h"
#include "filemanager/rules.h"
#include "filemanager/token.h"

namespace filemanager {
namespace {

TEST(Admission, LoopbackOnly) {
  struct Case {
    const char* addr;
    bool local;
  } cases[] = {
      {"127.0.0.1:5000", true},      {"127.8.9.1:1", true},
      {"[::1]:5000", true},          {"[::ffff:127.0.0.1]:80", true},
      {"::ffff:127.0.0.1", true},    {"192.168.1.20:5000", false},
      {"[fe80::1]:5000", false},     {"[fe80::1%eth0]:5000", false},
      {"[fc00::1]:1", false},        {"169.254.1.1:1", false},
      {"[::ffff:192.168.1.20]:1", false}, {"", false},
      {"localhost:80", false},
  };
  // Mapped IPv4 addresses count by the IPv4 address inside them, with or without brackets and
  // port. A host name such as "localhost" is not resolved and counts as not local, as does empty
  // text.
  for (const auto& c : cases) EXPECT_EQ(isLocalIP(c.addr), c.local) << c.addr;
}

TEST(StripPrefix, RestIsDecodedOnceMoreAndCleaned) {
  struct Case {
    const char* rest;
    const char* path;
  } cases[] = {
      {"", "/"},
      {"/", "/"},
      {"/a%41.txt", "/aA.txt"},          // the server decoded "%2541" to "%41"
      {"/a%2541.txt", "/a%41.txt"},      // a literal "%41" in a name, sent as "%252541"
      {"/100%", "/100%"},                // a lone "%" stays
      {"/a%zz", "/a%zz"},
      {"/%2e%2e/%2e%2e/etc/passwd", "/etc/passwd"},
      {"/a/../../b", "/b"},
      {"//a///b/", "/a/b/"},
      {"/dir/", "/dir/"},
      {"/a\\..\\b", "/a\\..\\b"},        // a backslash is an ordinary character here
  };
  // value_or turns a refused path into visible text, so a wrong refusal fails its own row instead
  // of reading an empty optional. The rows fix the order: decode once, then clean. "/%2e%2e/x"
  // must become "/../x" before cleaning, or the dots would survive as a name.
  for (const auto& c : cases) EXPECT_EQ(cleanRest(c.rest).value_or("<none>"), c.path) << c.rest;
  // A decoded NUL byte refuses the whole path, since it would end the name early in C file calls.
  EXPECT_FALSE(cleanRest("/a%00b"));
}

TEST(Token, SignsLikeAnyJwtLibrary) {
  // The well-known HS256 example token.
  auto token = signToken(R"({"sub":"1234567890","name":"John Doe","iat":1516239022})",
                         "your-256-bit-secret");
  ASSERT_TRUE(token);
  EXPECT_EQ(*token,
            "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9."
            "eyJzdWIiOiIxMjM0NTY3ODkwIiwibmFtZSI6IkpvaG4gRG9lIiwiaWF0IjoxNTE2MjM5MDIyfQ."
            "SflKxwRJSMeKKF2QT4fwpMeJf36POk6yJV_adQssw5c");
  // The encoding drops "=" padding and swaps "+" and "/" for "-" and "_". The bytes fb ff split
  // into the six-bit values 62, 63 and 60, which gives "-_8".
  EXPECT_EQ(base64Url("a"), "YQ");
  EXPECT_EQ(base64Url("ab"), "YWI");
  EXPECT_EQ(base64Url("\xfb\xff"), "-_8");
}

// Only a token signed with the key, unchanged and not expired, names its user.
TEST(Token, UserIdOnlyFromAValidToken) {
  using std::chrono::seconds;
  const auto now = std::chrono::system_clock::time_point(seconds(1'700'000'000));
  auto sign = [](std::string claims, std::string key) { return *signToken(claims, key); };
  std::string good = sign(R"({"user":{"id":7},"exp":1700000060,"iat":1700000000})", "key");
  struct Case {
    std::string token;
    std::optional<std::uint64_t> id;
  } cases[] = {
      {good, 7},
      {sign(R"({"user":{"id":7},"exp":1700000060})", "other key"), std::nullopt},
      {sign(R"({"user":{"id":7},"exp":1700000000})", "key"), std::nullopt},  // expired
      {sign(R"({"user":{"id":7}})", "key"), std::nullopt},                  // no expiry
      {sign(R"({"user":{"id":-1},"exp":1700000060})", "key"), std::nullopt},
      {sign(R"({"user":{},"exp":1700000060})", "key"), std::nullopt},
      {sign(R"([1])", "key"), std::nullopt},
      {good.substr(0, good.size() - 1), std::nullopt},
      {good + "A", std::nullopt},
      {"", std::nullopt},
      {"a.b", std::nullopt},
      // Another algorithm named in the header is never accepted.
      {base64Url(R"({"alg":"none","typ":"JWT"})") + good.substr(good.find('.')), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.token);
    auto id = tokenUserId(c.token, "key", now);
    if (c.id) {
      ASSERT_TRUE(id) << id.error().text();
      EXPECT_EQ(*id, *c.id);
    } else {
      ASSERT_FALSE(id);
      EXPECT_TRUE(id.error().IsKind(core::ErrorKind::kPermission));
    }
  }
}

TEST(Token, ServePathSegments) {
  EXPECT_EQ(boost::json::serialize(servePathSegments("/home/u/docs")), R"(["home","u","docs"])");
  EXPECT_EQ(boost::json::serialize(servePathSegments("docs")), R"(["docs"])");
  // The root still yields one segment, an empty one, rather than an empty array.
  EXPECT_EQ(boost::json::serialize(servePathSegments("/")), R"([""])");
}

Rule pathRule(bool allow, std::string path) {
  Rule r;
  r.Allow = allow;
  r.Path = std::move(path);
  return r;
}

Rule regexRule(bool allow, std::string raw) {
  Rule r;
  r.Regex = true;
  r.Allow = allow;
  r.Raw = std::move(raw);
  return r;
}

TEST(Rules, MatchingAndCheck) {
  Rule prefix = pathRule(false, "/private");
  // The pattern may match anywhere in the path, so its own "$" is what rejects "/x/y.secret.txt".
  // A path rule, by contrast, must match from the start.
  Rule regex = regexRule(false, R"(\.secret$)");
  Rule broken = regexRule(false, "(unclosed");
  EXPECT_TRUE(Matches(prefix, "/private/a"));
  EXPECT_FALSE(Matches(prefix, "/public/private"));
  EXPECT_TRUE(Matches(regex, "/x/y.secret"));
  EXPECT_FALSE(Matches(regex, "/x/y.secret.txt"));
  // A pattern that does not compile matches nothing, not even its own text, and raises no error.
  EXPECT_FALSE(Matches(broken, "(unclosed"));

  data d;
  d.settings.Rules = {prefix, regex};
  User u;
  u.Rules = {pathRule(true, "/private/shared")};
  d.user = u;
  // No rule matches this path, and the default is to allow.
  EXPECT_TRUE(d.Check("/a.txt"));
  EXPECT_FALSE(d.Check("/private/a"));
  EXPECT_TRUE(d.Check("/private/shared/a"));  // the user's own rule comes first
  EXPECT_FALSE(d.Check("/docs/k.secret"));
  // A skip-file name is refused whatever the rules say.
  d.user->Rules = {regexRule(true, ".*")};
  EXPECT_FALSE(d.Check("/docs/.DS_Store"));
  EXPECT_TRUE(d.Check("/private/a"));
}

TEST(Errors, ToStatus) {
  EXPECT_EQ(errToStatus(core::Error(core::ErrorKind::kPermission, "x")), 403);
  EXPECT_EQ(errToStatus(core::ErrNotExist), 404);
  // The file manager's own error values and the core ones must give the same status, because both
  // kinds reach errToStatus.
  EXPECT_EQ(errToStatus(ErrNotExist), 404);
  EXPECT_EQ(errToStatus(core::Error::FromErrno(EEXIST)), 409);
  EXPECT_EQ(errToStatus(ErrExist), 409);
  // This error has no status of its own here. The resource handler tests for it first to answer
  // 400 to an unknown checksum name.
  EXPECT_EQ(errToStatus(ErrInvalidOption), 500);
}

TEST(PeerAuth, PeerPairAndShareCredentialsOfAncestors) {
  // One fixed instant is passed to every call, so the expiry rows do not depend on how long the
  // test takes.
  auto now = std::chrono::system_clock::now();
  auto later = now + std::chrono::hours(1);
  auto earlier = now - std::chrono::seconds(1);
  FennoxSettings f;
  f.P2pWebdavUsername = "peer";
  f.P2pWebdavPassword = "pw";
  f.P2pShareUserPass = ShareUserPassMap{
      {"/docs/", {ShareUserPass{.Username = "old", .Password = "o", .ExpiredAt = earlier, .MetaData = {}},
                  ShareUserPass{.Username = "s", .Password = "p", .ExpiredAt = later, .MetaData = {}}}},
      {"/one.txt", {ShareUserPass{.Username = "f", .Password = "q", .ExpiredAt = later, .MetaData = {}}}},
  };
  struct Case {
    const char* path;
    const char* user;
    const char* password;
    bool allowed;
  } cases[] = {
      {"/anything", "peer", "pw", true},
      {"/anything", "peer", "wrong", false},
      {"/docs/a/b.txt", "s", "p", true},   // share of a folder above
      {"docs/a.txt", "s", "p", true},      // made absolute first
      {"/docs/", "s", "p", true},
      {"/docsx/a", "s", "p", false},
      {"/docs/a", "old", "o", false},      // expired
      {"/one.txt", "f", "q", true},
      {"/one.txt/x", "f", "q", false},     // a file's key is not a folder's
      {"/", "", "", false},
  };
  // An expired entry must not hide a valid one under the same key, as "old" and "s" show for
  // "/docs/". The key's closing slash keeps "/docsx/a" out.
  for (const auto& c : cases) {
    EXPECT_EQ(peerAllowed(f, c.path, c.user, c.password, now), c.allowed) << c.path << " " << c.user;
  }
  f.P2pWebdavUsername.clear();
  f.P2pWebdavPassword.clear();
  EXPECT_FALSE(peerAllowed(f, "/x", "", "", now));  // an unset peer pair lets nobody in
}

}  // namespace
}  // namespace filemanager
