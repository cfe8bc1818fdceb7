// The top-level request handler of one file service: the two WebDAV endpoints, admission, and the
// router with every file-manager route.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "fennox_utils/records.h"
#include "fennox_utils/service.h"
#include "filemanager/callback.h"
#include "filemanager/storage.h"
#include "http_server/handler.h"
#include "webdav/dir.h"
#include "webdav/handler.h"
#include "webdav/lock.h"

namespace filemanager {

// The skip-file table as a WebDAV folder's skip test (over the last element of a name).
webdav::SkipTest skipPatterns();

struct NewHandlerArgs {
  std::string p2pWebdavRouteRegexp;  // "^/p2p/" + subdomain + "(/.*)?$"
  std::shared_ptr<const webdav::Handler> p2pWebdavHandler;
  std::shared_ptr<fennox_utils::SharedService> service;
  Callback* callback = nullptr;
  fennox_utils::Platform* platform = nullptr;  // outlives the handler
  Storage* store = nullptr;  // outlives the handler
  std::string installDir;
  std::string machineCode;
  std::string servePath;
  std::shared_ptr<webdav::LockSystem> lockSystem;
  std::string recycleBin;  // ".RecycleTrashBin"
  // Host names under this domain are ours (the Host/Origin check of loopback-admitted requests).
  std::string serviceDomain;
  bool requireLogin = false;  // HandlerEnv::requireLogin
};

// Dispatches every request, on its target as received ("/" when empty):
//   1. the peer WebDAV endpoint, for targets matching p2pWebdavRouteRegexp;
//   2. the "/sync" WebDAV endpoint ("/sync" or "/sync/..."), when the product settings switch it
//      on and the service has the WebDAV feature, else 403 "Forbidden" (connection closed);
//      Basic credentials must equal the stored WebDAV pair;
//   3. the router, for paths under "/p2p" once normalised (their routes check credentials) and
//      for loopback peers (behind the Host/Origin check: a web page must not drive this API;
//      and with requireLogin behind withLogin); "/static/" serves the front-end's files from
//      installDir's "frontend/dist", and a GET of any path without a route its index page;
//   4. anything else: 403 "Forbidden".
// A request with more than one Host or Origin field is refused (400) before all of these.
// The handler is immutable and safe to run for many requests at once.
http_server::Handler NewHandler(NewHandlerArgs args);

}  // namespace filemanager
