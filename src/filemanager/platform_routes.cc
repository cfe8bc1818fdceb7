// The peer credentials for mobile clients and the "/sync" WebDAV settings.
#include <boost/json/object.hpp>

#include "filemanager/routes.h"

namespace filemanager {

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
