// The sync engine's own web interface: its API key, and a reverse proxy to it. The proxy goes to
// the engine's configured GUI address only, whatever the request names, and adds no
// credentials: the caller sends the key itself.
#include <boost/json/object.hpp>

#include "core/blocking.h"
#include "filemanager/routes.h"
#include "http_server/forward.h"
#include "http_server/path.h"

namespace filemanager {
namespace {

constexpr std::chrono::seconds kSyncthingTimeout{60};

}  // namespace

asio::awaitable<Answer> syncthingKeyGetHandler(Request&, Response& res, data& d) {
  auto gui = co_await core::RunBlocking([&] { return d.callback->GetSyncthingGui(); });
  boost::json::object o;
  o["key"] = gui.apiKey;
  co_return renderJSON(res, o);
}

asio::awaitable<Answer> syncthingAnyHandler(Request& req, Response& res, data& d) {
  auto gui = co_await core::RunBlocking([&] { return d.callback->GetSyncthingGui(); });
  std::string address = std::move(gui.address);
  if (address.empty()) {
    res.Header().Set("Connection", "close");
    co_return answer(502, core::Fail(core::ErrorKind::kUnavailable, "Bad Gateway").error());
  }
  std::string target = http_server::PathEscape(req.Path());
  if (!req.RawQuery().empty()) target += "?" + req.RawQuery();
  auto forwardOp = http_server::Forward(req, res, std::move(address), std::move(target),
                                        kSyncthingTimeout);
  if (auto forwarded = co_await std::move(forwardOp); !forwarded) {
    co_return answer(500, forwarded.error());
  }
  co_return answer(0);
}

}  // namespace filemanager
