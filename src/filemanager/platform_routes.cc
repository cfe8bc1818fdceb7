// The peer credentials for mobile clients and the "/sync" WebDAV settings.
#include <boost/json/object.hpp>

#include <algorithm>
#include <ctime>

#include "fennox_utils/rand.h"
#include "filemanager/routes.h"

namespace filemanager {
namespace {

constexpr std::size_t kShareCredentialLength = 32;

// The body of a new mobile share: "path", "days", "meta_data".
struct p2pShareRequest {
  std::string Path;
  std::int64_t Days = 0;
  boost::json::value MetaData;
};
template <typename R, typename F>
void visitFields(R& r, F&& f) requires std::is_same_v<std::remove_const_t<R>, p2pShareRequest> {
  f("path", r.Path);
  f("days", r.Days);
  f("meta_data", r.MetaData);
}

// The body of a renamed mobile share: "old_path", "new_path".
struct p2pRenameRequest {
  std::string OldPath;
  std::string NewPath;
};
template <typename R, typename F>
void visitFields(R& r, F&& f) requires std::is_same_v<std::remove_const_t<R>, p2pRenameRequest> {
  f("old_path", r.OldPath);
  f("new_path", r.NewPath);
}

// The same local time of day, days calendar days later (or earlier).
std::chrono::system_clock::time_point addDays(std::chrono::system_clock::time_point t,
                                              std::int64_t days) {
  std::time_t seconds = std::chrono::system_clock::to_time_t(t);
  std::tm local{};
  ::localtime_r(&seconds, &local);
  local.tm_mday += static_cast<int>(std::clamp<std::int64_t>(days, -1'000'000, 1'000'000));
  local.tm_isdst = -1;
  auto fraction = t - std::chrono::system_clock::from_time_t(seconds);
  return std::chrono::system_clock::from_time_t(std::mktime(&local)) + fraction;
}

}  // namespace

// The stored settings are read first, so a store failure answers 500 before any of the JSON object
// is built.
asio::awaitable<Answer> p2pPeerIdGetHandler(Request&, Response& res, data& d) {
  auto fennox = d.store->Fennox->Get();
  if (!fennox) co_return answer(500, fennox.error());
  boost::json::object o;
  o["p2p_peer_id"] = d.service->Subdomain;
  o["username"] = fennox->P2pWebdavUsername;
  o["password"] = fennox->P2pWebdavPassword;
  co_return renderJSON(res, o);
}

asio::awaitable<Answer> p2pCreateSharePostHandler(Request& req, Response& res, data& d) {
  auto body = co_await decodeRecord<p2pShareRequest>(req);
  if (!body) co_return answer(400, body.error());
  auto credentials = fennox_utils::GenRandUserPass(kShareCredentialLength);
  if (!credentials) co_return answer(500, credentials.error());
  auto expiry = addDays(std::chrono::system_clock::now(), body->Days);
  if (auto set = d.store->Fennox->SetP2pShareUserPass(d.servePath, body->Path, credentials->user,
                                                      credentials->password, expiry,
                                                      std::move(body->MetaData));
      !set) {
    co_return answer(500, set.error());
  }
  boost::json::object o;
  o["username"] = credentials->user;
  o["password"] = credentials->password;
  co_return renderJSON(res, o);
}

asio::awaitable<Answer> p2pUpdateSharePutHandler(Request& req, Response&, data& d) {
  auto body = co_await decodeRecord<p2pRenameRequest>(req);
  if (!body) co_return answer(400, body.error());
  if (auto moved = d.store->Fennox->RenameP2pShare(body->OldPath, body->NewPath); !moved) {
    co_return answer(500, moved.error());
  }
  co_return answer(0);
}

asio::awaitable<Answer> p2pShareSettingGetHandler(Request&, Response& res, data& d) {
  auto fennox = d.store->Fennox->Get();
  if (!fennox) co_return answer(500, fennox.error());
  co_return renderJSON(res, ToJson(*fennox).at("p2p_share_user_pass"));
}

asio::awaitable<Answer> webdavSettingsGetHandler(Request& req, Response& res, data& d) {
  auto fennox = d.store->Fennox->Get();
  if (!fennox) co_return answer(500, fennox.error());
  boost::json::object o;
  o["username"] = fennox->WebdavUsername;
  o["password"] = fennox->WebdavPassword;
  // The address reuses the host the client asked for and adds no scheme, so it follows whichever
  // name the client reached the server by.
  o["address"] = req.Host() + "/sync/";
  o["enable"] = fennox->EnableWebdav;
  co_return renderJSON(res, o);
}

// Both members are checked before the store is touched, so a bad body answers 400 and changes
// nothing. A failed save answers 500. The enable flag is not taken from this body; the two
// handlers below change it.
asio::awaitable<Answer> webdavSettingsPostHandler(Request& req, Response&, data& d) {
  auto body = co_await decodeJSONObject(req);
  if (!body) co_return answer(400, body.error());
  auto username = textMember(*body, "username");
  if (!username) co_return answer(400, username.error());
  auto password = textMember(*body, "password");
  if (!password) co_return answer(400, password.error());
  if (auto r = d.store->Fennox->UpdateWebdav(*username, *password); !r) {
    co_return answer(500, r.error());
  }
  co_return answer(0);
}

// Sends just the flag to the store, so a client can switch WebDAV on without resending the
// username and password.
asio::awaitable<Answer> webdavEnable(Request&, Response&, data& d) {
  if (auto r = d.store->Fennox->EnableWebdav(true); !r) co_return answer(500, r.error());
  co_return answer(0);
}

asio::awaitable<Answer> webdavDisable(Request&, Response&, data& d) {
  if (auto r = d.store->Fennox->EnableWebdav(false); !r) co_return answer(500, r.error());
  co_return answer(0);
}

}  // namespace filemanager
