/*
 * Builds the file manager's HTTP entry point: it binds handler functions to routes and decides for
 * each request which branch answers. NewHandler copies its arguments into a shared HandlerEnv,
 * builds the "/sync" WebDAV endpoint and the router, and puts a dispatch step before both.
 * Dispatch tries peer WebDAV, "/sync", paths under "/p2p" and local addresses in that order, and
 * answers 403 to the rest. One router serves the last two branches, but only the local one passes
 * through the host check and withLogin first.
 */
#include "filemanager/handler.h"

#include <re2/re2.h>

#include <utility>

#include "core/file_util.h"
#include "fennox_utils/init.h"
#include "filemanager/http_admission.h"
#include "filemanager/routes.h"
#include "http_server/host_origin.h"
#include "http_server/router.h"
#include "http_utils/reply.h"

namespace filemanager {
namespace {

// Answers 403 "Forbidden" and ends the connection (a WebDAV client that is not let in).
void refuse(Response& res) {
  http_utils::Error(res, "Forbidden", 403);
  res.Header().Set("Connection", "close");
}

// Expects a cleaned path, since it compares text only. The slash in the second test keeps a name
// such as "/p2pfoo" out.
bool underP2p(std::string_view cleaned) {
  return cleaned == "/p2p" || cleaned.starts_with("/p2p/");
}

// The "/sync" endpoint: the user's own WebDAV, switched on in the product settings.
struct SyncEndpoint {
  webdav::Handler dav;
  // Not owned: the store must outlive the handler, whereas the shared pointer below keeps the
  // service alive.
  Storage* store;
  std::shared_ptr<fennox_utils::SharedService> service;

  asio::awaitable<void> Serve(Request& req, Response& res) const {
    // Fetched anew for each request, so a changed switch applies without rebuilding the handler.
    // When the settings cannot be had the switch is unknown, and the request ends here with 500.
    auto fennox = store->Fennox->Current();
    if (!fennox) {
      http_utils::Error(res, fennox.error().text(), 500);
      res.Header().Set("Connection", "close");
      co_return;
    }
    // Both are required: the switch in the settings and a nonzero Webdav version from the service.
    // Either one missing gives the same 403.
    if (!(*fennox)->EnableWebdav || service->Load()->Version.Webdav == 0) {
      refuse(res);
      co_return;
    }
    co_await dav.Handle(req, res);
  }
};

std::shared_ptr<SyncEndpoint> NewWebdavHandler(const NewHandlerArgs& args) {
  // Shared because dispatch holds on to it after this function returns; requests then work on one
  // dav with one lock system.
  auto sync = std::make_shared<SyncEndpoint>();
  sync->store = args.store;
  sync->service = args.service;
  sync->dav.Prefix = "/sync/";
  sync->dav.FileSystem =
      std::make_shared<webdav::Dir>(args.servePath, args.recycleBin, skipPatterns());
  sync->dav.LockSystem = args.lockSystem;
  Storage* store = args.store;
  // Captures the store pointer and not args, which is a reference to a parameter that is gone once
  // NewHandler returns.
  sync->dav.OnAccessFile = [store](const Request&, std::string_view, std::string_view user,
                                   std::string_view password, std::string_view) {
    auto fennox = store->Fennox->Current();
    // Without a stored user name every login fails; otherwise an empty name sent by a client would
    // compare equal to it.
    if (!fennox || (*fennox)->WebdavUsername.empty()) return false;
    // Both results are computed before the &&, so a wrong user name does not skip the password
    // comparison and show in the response time.
    bool userOk = http_utils::SecretsEqual(user, (*fennox)->WebdavUsername);
    bool passwordOk = http_utils::SecretsEqual(password, (*fennox)->WebdavPassword);
    return userOk && passwordOk;
  };
  sync->dav.OnRespHeader = [](http_server::Headers& h) {
    h.Set("Access-Control-Allow-Origin", "*");
  };
  return sync;
}

http_server::Handler buildRouter(const std::shared_ptr<const HandlerEnv>& env,
                                 const std::shared_ptr<const ThumbnailGenerator>& thumbnails) {
  http_server::RouterOptions options;
  options.redirectTrailingSlash = false;
  http_server::Router r(options);
  // Three short forms for the route table: h wraps with handle, p with withProductSettings, and t
  // with tackle for the "/p2p" twins of some routes. The prefix repeats the fixed part of the
  // route's pattern, so change the two together.
  auto h = [&](handleFunc f, std::string prefix = "") { return handle(std::move(f), prefix, env); };
  auto p = [&](handleFunc f, std::string prefix = "") {
    return withProductSettings(std::move(f), prefix, env);
  };
  auto t = [&](handleFunc f, std::string prefix) { return tackle(std::move(f), prefix, env); };

  r.Any("/static/{all:*}", h(staticHandler, "/static/"));
  // A path that no route matches goes to indexHandler, so a mistyped route does not show up as a
  // plain 404 from the router.
  r.SetNotFound(h(indexHandler));
  r.Handle("GET", "/api/mobile/p2p-peer-id", h(p2pPeerIdGetHandler));
  r.Handle("POST", "/api/mobile/p2p-share", h(p2pCreateSharePostHandler));
  r.Handle("PUT", "/api/mobile/p2p-share", h(p2pUpdateSharePutHandler));
  r.Handle("GET", "/api/mobile/p2p-share", h(p2pShareSettingGetHandler));
  r.Handle("POST", "/api/login", h(loginHandler));
  r.Handle("POST", "/api/renew", h(withUser(renewHandler)));
  r.Handle("GET", "/api/service", h(withAdmin(serviceGetHandler)));
  r.Handle("GET", "/api/serve-path", h(withAdmin(servePathGetHandler)));

  r.Handle("GET", "/api/settings", p(withAdmin(settingsGetHandler)));
  r.Handle("PUT", "/api/settings", p(withAdmin(settingsPutHandler)));

  r.Handle("POST", "/api/sub-basic-service/start", h(startSubBasicService));
  r.Handle("POST", "/api/sub-basic-service/stop", h(stopSubBasicService));
  r.Handle("GET", "/api/local-services", h(getLocalServices));
  r.Handle("POST", "/api/local-services", h(reloadLocalServices));
  r.Handle("GET", "/api/syncthing-key", h(syncthingKeyGetHandler));
  r.Any("/api/syncthing/{all:*}", h(syncthingAnyHandler, "/api/syncthing/"));
  r.Handle("POST", "/api/mirror-update", p(withAdmin(updateMirror)));
  r.Handle("POST", "/api/mirror-reload", p(withAdmin(reloadMirror)));
  r.Handle("POST", "/api/mirror-pause", p(withAdmin(pauseMirror)));
  r.Handle("POST", "/api/mirror-resume", p(withAdmin(resumeMirror)));

  r.Handle("GET", "/api/webdav-settings", p(withAdmin(webdavSettingsGetHandler)));
  r.Handle("POST", "/api/webdav-settings", p(withAdmin(webdavSettingsPostHandler)));
  r.Handle("POST", "/api/webdav-enable", p(withAdmin(webdavEnable)));
  r.Handle("POST", "/api/webdav-disable", p(withAdmin(webdavDisable)));

  r.Handle("GET", "/api/users", p(withAdmin(usersGetHandler)));
  r.Handle("POST", "/api/users", p(withAdmin(userPostHandler)));
  // The id matches digits only: "/api/users/12" gets here, "/api/users/abc" falls through to
  // indexHandler.
  r.Handle("PUT", "/api/users/{id:[0-9]+}", p(withSelfOrAdmin(userPutHandler)));
  r.Handle("GET", "/api/users/{id:[0-9]+}", p(withSelfOrAdmin(userGetHandler)));
  r.Handle("DELETE", "/api/users/{id:[0-9]+}", p(withSelfOrAdmin(userDeleteHandler)));

  r.Handle("GET", "/api/resources/{all:*}", p(withUser(resourceGetHandler), "/api/resources"));
  r.Handle("DELETE", "/api/resources/{all:*}",
           p(withUser(resourceDeleteHandler), "/api/resources"));
  r.Handle("POST", "/api/resources/{all:*}",
           p(withUser(resourcePostPutHandler), "/api/resources"));
  r.Handle("PUT", "/api/resources/{all:*}",
           p(withUser(resourcePostPutHandler), "/api/resources"));
  r.Handle("PATCH", "/api/resources/{all:*}",
           p(withUser(resourcePatchHandler), "/api/resources"));

  // The same handler is registered twice, as a "/p2p" path reaches the router without withLogin
  // and is wrapped by tackle instead. Each registration names its own prefix.
  r.Handle("GET", "/api/raw/{all:*}", p(withUser(rawHandler), "/api/raw"));
  r.Handle("GET", "/p2p/api/raw/{all:*}", t(withUser(rawHandler), "/p2p/api/raw"));

  r.Handle("GET", "/api/share/{all:*}", p(withPermShare(shareGetsHandler), "/api/share"));
  r.Handle("POST", "/api/share/{all:*}", p(withPermShare(sharePostHandler), "/api/share"));
  r.Handle("DELETE", "/api/share/{all:*}", p(withPermShare(shareDeleteHandler), "/api/share"));
  r.Handle("GET", "/api/public/share/{all:*}",
           h(withHashFile(publicShareHandler), "/api/public/share/"));
  r.Handle("GET", "/api/public/dl/{all:*}", h(withHashFile(publicDlHandler), "/api/public/dl/"));

  const std::string wps = "/agent/wps-callback/v1/3rd/file";
  r.Handle("GET", wps + "/info/{filepath:*}", h(wpsCallbackGetFileInfo, wps + "/info"));
  r.Handle("POST", wps + "/save/{filepath:*}", h(wpsCallbackSaveFile, wps + "/save"));
  r.Handle("POST", wps + "/rename/{filepath:*}", h(wpsCallbackRenameFile, wps + "/rename"));
  r.Handle("POST", "/agent/onlyoffice-callback/save/{filepath:*}",
           h(onlyofficeSaveFile, "/agent/onlyoffice-callback/save"));

  r.Handle("GET", "/api/search/{all:*}", p(withUser(searchHandler), "/api/search"));
  r.Handle("GET", "/p2p/api/search/{all:*}", t(withUser(searchHandler), "/p2p/api/search"));
  // Adds two routes per kind: kImage gives "/api/thumbnail/image/{filepath:*}" and the same path
  // below "/p2p". All of them share one generator.
  for (auto [kind, name] : {std::pair(ThumbnailKind::kImage, "image"),
                            std::pair(ThumbnailKind::kVideo, "video")}) {
    std::string prefix = std::string("/api/thumbnail/") + name;
    r.Handle("GET", prefix + "/{filepath:*}", p(thumbnailHandler(thumbnails, kind), prefix));
    r.Handle("GET", "/p2p" + prefix + "/{filepath:*}",
             t(thumbnailHandler(thumbnails, kind), "/p2p" + prefix));
  }
  return r.Build();
}

}  // namespace

webdav::SkipTest skipPatterns() {
  // Judges only the last part of a path: "a/b/c.txt" is tested as "c.txt", and a name without a
  // slash as it is.
  return [](std::string_view name) {
    auto slash = name.rfind('/');
    return fennox_utils::IsSkipFile(slash == std::string_view::npos ? name
                                                                    : name.substr(slash + 1));
  };
}

http_server::Handler NewHandler(NewHandlerArgs args) {
  // Filled in completely before it is passed on; from then on the handlers share it through a
  // pointer to const.
  auto env = std::make_shared<HandlerEnv>();
  env->service = args.service;
  env->callback = args.callback;
  env->platform = args.platform;
  env->store = args.store;
  env->machineCode = args.machineCode;
  env->servePath = args.servePath;
  env->installDir = args.installDir;
  env->requireLogin = args.requireLogin;

  auto sync = NewWebdavHandler(args);
  http_server::Handler router = buildRouter(env, NewThumbnailGenerator(args.installDir));
  http_server::HostOriginOptions hostOptions;
  hostOptions.serviceDomain = args.serviceDomain;
  // The host check is the outer layer, so a request it turns down does not get as far as
  // withLogin.
  http_server::Handler localRouter =
      http_server::HostOriginCheck(hostOptions)(withLogin(router, env));
  // Compiled once, not per request. An RE2 cannot be copied, so the lambda below holds it through
  // a shared pointer.
  auto p2pRoute = std::make_shared<const re2::RE2>(args.p2pWebdavRouteRegexp);
  auto p2pDav = args.p2pWebdavHandler;

  // The copies captured here keep the endpoints alive after NewHandler returns. The body is a
  // coroutine that uses them across suspensions, so the handler object has to live until its
  // requests have ended.
  http_server::Handler dispatch = [=](Request& req, Response& res) -> asio::awaitable<void> {
    std::string_view target = req.Target().empty() ? std::string_view("/") : req.Target();
    // The first match wins, so the configured expression can claim a target that a later branch
    // would also take. FullMatch has to cover the whole target, including a query string.
    if (p2pDav && re2::RE2::FullMatch(target, *p2pRoute)) {
      co_await p2pDav->Handle(req, res);
    } else if (target == "/sync" || target.starts_with("/sync/")) {
      co_await sync->Serve(req, res);
    } else if (underP2p(core::CleanPath(req.Path()))) {
      // Reached from any address. The path was cleaned for the test, so "/p2p/../api/users" counts
      // as "/api/users" and goes on to the address check.
      co_await router(req, res);
    } else if (isLocalIP(req.RemoteAddr())) {
      co_await localRouter(req, res);
    } else {
      http_utils::Error(res, "Forbidden", 403);
    }
  };
  // Every endpoint, WebDAV and peer ones too, refuses a request with two Host or Origin fields.
  return http_server::SingleHostAndOrigin()(std::move(dispatch));
}

}  // namespace filemanager
