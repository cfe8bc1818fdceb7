// The service around the file manager: its platform record and folder, its child services, the
// daemon's list of local services, and the mirrors (the service's sync peers) on the platform.
#include <boost/json/object.hpp>

#include "core/blocking.h"
#include "core/log.h"
#include "filemanager/routes.h"
#include "filemanager/token.h"

namespace filemanager {
namespace {

using core::Log;

constexpr char kTokenCookie[] = "fennox_access_token";
constexpr char kTokenHeader[] = "fennox-access-token";

// "service_id", "serve_path", "auth_cookie_name", "auth_cookie_value".
struct startRequest {
  std::int64_t ServiceId = 0;
  std::string ServePath;
  std::string AuthCookieName;
  std::string AuthCookieValue;
};
template <typename R, typename F>
void visitFields(R& r, F&& f) requires std::is_same_v<std::remove_const_t<R>, startRequest> {
  f("service_id", r.ServiceId);
  f("serve_path", r.ServePath);
  f("auth_cookie_name", r.AuthCookieName);
  f("auth_cookie_value", r.AuthCookieValue);
}

// "subdomain", "auth_cookie_name", "auth_cookie_value".
struct stopRequest {
  std::string Subdomain;
  std::string AuthCookieName;
  std::string AuthCookieValue;
};
template <typename R, typename F>
void visitFields(R& r, F&& f) requires std::is_same_v<std::remove_const_t<R>, stopRequest> {
  f("subdomain", r.Subdomain);
  f("auth_cookie_name", r.AuthCookieName);
  f("auth_cookie_value", r.AuthCookieValue);
}

// "id", and "name" for a rename.
struct mirrorRequest {
  std::int64_t Id = 0;
  std::string Name;
};
template <typename R, typename F>
void visitFields(R& r, F&& f) requires std::is_same_v<std::remove_const_t<R>, mirrorRequest> {
  f("id", r.Id);
  f("name", r.Name);
}

enum class MirrorOp { kUpdate, kReload, kPause, kResume };

// The platform calls of one mirror route (blocking), then the daemon's reload.
core::Result<void> mirrorCalls(MirrorOp op, const mirrorRequest& body,
                               const fennox_utils::SyncService& mirror,
                               const fennox_utils::Cookie& token, const data& d) {
  fennox_utils::Platform& platform = *d.platform;
  if (op == MirrorOp::kUpdate) {
    auto renamed = platform.UpdateService(mirror.MachineCode, body.Id, body.Name, token);
    if (!renamed) return renamed;
  } else if (op == MirrorOp::kReload) {
    platform.ReloadRemoteMirror(mirror.Subdomain, token);
  } else {
    auto set = platform.PauseOrResumeService(op == MirrorOp::kPause, d.machineCode, body.Id, token);
    if (!set) {
      Log().Error("SetSyncthingStatus pause or resume service error", {{"error", set.error()}});
      return set;
    }
    platform.ReloadRemoteMirror(mirror.Subdomain, token);
  }
  return d.callback->ReloadServices(false);
}

asio::awaitable<Answer> mirrorRoute(MirrorOp op, Request& req, data& d) {
  auto body = co_await decodeRecord<mirrorRequest>(req);
  if (!body) co_return answer(400, body.error());
  const fennox_utils::SyncService* mirror = nullptr;
  if (d.service->SyncServices) {
    for (const auto& peer : *d.service->SyncServices) {
      if (peer.Id == body->Id) {
        mirror = &peer;
        break;
      }
    }
  }
  if (!mirror || mirror->MachineCode.empty() || mirror->Subdomain.empty() || !d.platform) {
    co_return answer(0);
  }
  std::string token = req.Cookie(kTokenCookie);
  if (token.empty()) token = std::string(req.Header().Get(kTokenHeader));
  fennox_utils::Cookie cookie{kTokenCookie, std::move(token)};
  auto done =
      co_await core::RunBlocking([&] { return mirrorCalls(op, *body, *mirror, cookie, d); });
  if (!done) co_return answer(500, done.error());
  co_return answer(0);
}

}  // namespace

asio::awaitable<Answer> serviceGetHandler(Request&, Response& res, data& d) {
  if (d.platform) {
    auto detail = co_await core::RunBlocking(
        [&] { return d.platform->GetServiceDetail(d.machineCode, d.service->Id); });
    if (detail) {
      d.record->Store(std::move(*detail));
      d.service = d.record->Load();
    }
  }
  co_return renderJSON(res, fennox_utils::ToJson(*d.service));
}

asio::awaitable<Answer> servePathGetHandler(Request&, Response& res, data& d) {
  co_return renderJSON(res, servePathSegments(d.servePath));
}

asio::awaitable<Answer> startSubBasicService(Request& req, Response&, data& d) {
  auto body = co_await decodeRecord<startRequest>(req);
  if (!body) co_return answer(400, body.error());
  auto started = co_await core::RunBlocking([&] {
    return d.callback->StartService(body->ServiceId, body->ServePath, body->AuthCookieName,
                                    body->AuthCookieValue);
  });
  if (!started) co_return answer(500, started.error());
  co_return answer(0);
}

asio::awaitable<Answer> stopSubBasicService(Request& req, Response&, data& d) {
  auto body = co_await decodeRecord<stopRequest>(req);
  if (!body) co_return answer(400, body.error());
  auto stopped = co_await core::RunBlocking([&] {
    return d.callback->StopService(body->Subdomain, body->AuthCookieName, body->AuthCookieValue);
  });
  if (!stopped) co_return answer(500, stopped.error());
  co_return answer(0);
}

asio::awaitable<Answer> getLocalServices(Request&, Response& res, data& d) {
  co_return renderJSON(res, d.callback->GetLocalServices());
}

asio::awaitable<Answer> reloadLocalServices(Request& req, Response&, data& d) {
  bool reset = req.Query("reset") == "true";
  auto reloaded = co_await core::RunBlocking([&] { return d.callback->ReloadServices(reset); });
  if (!reloaded) {
    Log().Error("relaod local services error", {{"error", reloaded.error()}});
    co_return answer(500, reloaded.error());
  }
  co_return answer(0);
}

asio::awaitable<Answer> updateMirror(Request& req, Response&, data& d) {
  co_return co_await mirrorRoute(MirrorOp::kUpdate, req, d);
}
asio::awaitable<Answer> reloadMirror(Request& req, Response&, data& d) {
  co_return co_await mirrorRoute(MirrorOp::kReload, req, d);
}
asio::awaitable<Answer> pauseMirror(Request& req, Response&, data& d) {
  co_return co_await mirrorRoute(MirrorOp::kPause, req, d);
}
asio::awaitable<Answer> resumeMirror(Request& req, Response&, data& d) {
  co_return co_await mirrorRoute(MirrorOp::kResume, req, d);
}

}  // namespace filemanager
