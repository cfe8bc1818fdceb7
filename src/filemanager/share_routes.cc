// Share links: the owner creates, lists and deletes links to one item of the view; anybody who
// knows a link's hash and its password reaches the item in the owner's view, under the owner's
// rules: its description, and its download when the owner may download.
#include <openssl/rand.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <charconv>
#include <chrono>
#include <limits>

#include "core/blocking.h"
#include "filemanager/raw.h"
#include "filemanager/routes.h"
#include "filemanager/token.h"
#include "http_utils/reply.h"

namespace filemanager {
namespace {

constexpr std::size_t kHashLength = 8;
constexpr std::size_t kPasswordLength = 4;
constexpr int kRandomBytes = 6;

// Whether text can be a link hash: kHashLength characters of the URL-safe Base64 alphabet. Other
// texts are not looked up at all.
bool hashShaped(std::string_view text) {
  if (text.size() != kHashLength) return false;
  for (char c : text) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// kRandomBytes from the system's cryptographic source, as URL-safe Base64.
core::Result<std::string> randomText() {
  unsigned char bytes[kRandomBytes];
  if (RAND_bytes(bytes, kRandomBytes) != 1) {
    return core::Fail(core::ErrorKind::kInternal, "crypto/rand: the random source failed");
  }
  return base64Url(std::string_view(reinterpret_cast<const char*>(bytes), kRandomBytes));
}

// Seconds per "expires" step of a unit; "hours" and anything unknown count hours.
std::int64_t unitSeconds(std::string_view unit) {
  if (unit == "days") return 24 * 3600;
  if (unit == "minutes") return 60;
  if (unit == "seconds") return 1;
  return 3600;
}

// The Unix second at which a link made now for "expires" units ends.
core::Result<std::int64_t> expiryOf(std::string_view expires, std::string_view unit) {
  std::int64_t count = 0;
  auto [end, ec] = std::from_chars(expires.data(), expires.data() + expires.size(), count);
  std::string quoted = "strconv.Atoi: parsing \"" + std::string(expires) + "\": ";
  if (ec == std::errc::invalid_argument || end != expires.data() + expires.size()) {
    return core::Fail(core::ErrorKind::kInvalid, quoted + "invalid syntax");
  }
  std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  std::int64_t span = 0, at = 0;
  if (ec == std::errc::result_out_of_range ||
      __builtin_mul_overflow(count, unitSeconds(unit), &span) ||
      __builtin_add_overflow(now, span, &at)) {
    return core::Fail(core::ErrorKind::kInvalid, quoted + "value out of range");
  }
  return at;
}

boost::json::array linkList(const std::vector<Link>& links) {
  boost::json::array out;
  for (const Link& link : links) out.emplace_back(ToJson(link));
  return out;
}

// The link named by hash, when hash has a hash's shape.
core::Result<Link> lookUp(const data& d, std::string_view hash) {
  if (!hashShaped(hash)) return std::unexpected(ErrNotExist);
  auto link = d.store->Share->GetByHash(std::string(hash));
  if (!link) return link;
  if (!http_utils::SecretsEqual(hash, link->Hash)) return std::unexpected(ErrNotExist);
  return link;
}

// The link of a public path: the hash alone, or the hash followed by "/" and a name (the
// second-to-last piece is then the hash).
core::Result<Link> findLink(const data& d, std::string_view path) {
  if (path.starts_with('/')) path.remove_prefix(1);
  auto link = lookUp(d, path);
  if (link) return link;
  auto last = path.rfind('/');
  if (last == std::string_view::npos) return link;
  std::string_view rest = path.substr(0, last);
  return lookUp(d, rest.substr(rest.rfind('/') + 1));
}

// Resolves the link of a public path into d: the link, its owner as the acting user, and the
// shared item as the owner sees it. Blocking (the store and the file system).
core::Result<void> openShared(data& d, std::string_view path) {
  auto link = findLink(d, path);
  if (!link) return std::unexpected(link.error());
  auto owner = d.store->Users->Get(d.servePath, UserKey{link->UserID});
  if (!owner) return std::unexpected(owner.error());
  d.user = std::move(*owner);
  Checker checker = [&d](std::string_view p) { return d.Check(p); };
  const User& user = d.actor();
  auto info = NewFileInfo(user, link->Path, user.Perm.Modify, false, checker);
  if (!info) return std::unexpected(info.error());
  d.link = std::move(*link);
  d.shared = std::move(*info);
  return {};
}

}  // namespace

asio::awaitable<Answer> sharePostHandler(Request& req, Response& res, data& d) {
  const std::string& path = req.Path();
  std::string expires = req.Query("expires");
  if (expires.empty()) {
    if (auto kept = d.store->Share->GetPermanent(path, d.actor().ID); kept) {
      res.SetBody("/share/" + kept->Hash);
      co_return answer(0);
    }
  }
  auto hash = randomText();
  if (!hash) co_return answer(500, hash.error());
  auto pass = randomText();
  if (!pass) co_return answer(500, pass.error());
  Link link{.Hash = std::move(*hash), .Path = path, .UserID = d.actor().ID, .Expire = 0,
            .Pass = pass->substr(0, kPasswordLength)};
  if (!expires.empty()) {
    auto expire = expiryOf(expires, req.Query("unit"));
    if (!expire) co_return answer(500, expire.error());
    link.Expire = *expire;
  }
  if (auto saved = d.store->Share->Save(link); !saved) co_return answer(500, saved.error());
  co_return renderJSON(res, ToJson(link));
}

asio::awaitable<Answer> shareGetsHandler(Request& req, Response& res, data& d) {
  auto links = d.store->Share->Gets(req.Path(), d.actor().ID);
  if (!links) {
    if (links.error().Is(ErrNotExist)) co_return renderJSON(res, boost::json::array());
    co_return answer(500, links.error());
  }
  co_return renderJSON(res, linkList(*links));
}

asio::awaitable<Answer> shareDeleteHandler(Request& req, Response&, data& d) {
  std::string_view hash = req.Path();
  if (hash.ends_with('/')) hash.remove_suffix(1);
  if (hash.starts_with('/')) hash.remove_prefix(1);
  if (hash.empty()) co_return answer(400);
  if (!hashShaped(hash)) co_return answer(404, ErrNotExist);
  co_return errAnswer(d.store->Share->Delete(std::string(hash)));
}

handleFunc withHashFile(handleFunc h) {
  return [h = std::move(h)](Request& req, Response& res, data& d) -> asio::awaitable<Answer> {
    auto opened = co_await core::RunBlocking([&] { return openShared(d, req.Path()); });
    if (!opened) co_return answer(errToStatus(opened.error()), opened.error());
    co_return co_await h(req, res, d);
  };
}

asio::awaitable<Answer> publicShareHandler(Request& req, Response& res, data& d) {
  if (!http_utils::SecretsEqual(req.Query("pass"), d.link->Pass)) {
    boost::json::object refused;
    refused["error_code"] = "1";
    refused["msg"] = "password error";
    co_return renderJSON(res, refused);
  }
  co_return renderJSON(res, ToJson(*d.shared));
}

// The password guards the download as it guards the description: without it the hash alone
// would hand out what the password protects.
asio::awaitable<Answer> publicDlHandler(Request& req, Response& res, data& d) {
  if (!http_utils::SecretsEqual(req.Query("pass"), d.link->Pass)) co_return answer(403);
  if (!d.actor().Perm.Download) co_return answer(202);
  const FileInfo& item = *d.shared;
  if (item.IsDir) co_return rawDirHandler(req, res, item, ownedChecker(d));
  co_return rawFileHandler(req, res, item);
}

}  // namespace filemanager
