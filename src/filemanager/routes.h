// The route handlers of the file service (module-internal; NewHandler registers them).
#pragma once

#include "filemanager/pipeline.h"

namespace filemanager {

using http_server::Request;
using http_server::Response;

#define FILEMANAGER_HANDLER(name) asio::awaitable<Answer> name(Request& req, Response& res, data& d)

// Session token.
FILEMANAGER_HANDLER(loginHandler);
FILEMANAGER_HANDLER(renewHandler);
// Resources (the path after "/api/resources").
FILEMANAGER_HANDLER(resourceGetHandler);
FILEMANAGER_HANDLER(resourceDeleteHandler);
FILEMANAGER_HANDLER(resourcePostPutHandler);
FILEMANAGER_HANDLER(resourcePatchHandler);
// Users and settings.
FILEMANAGER_HANDLER(usersGetHandler);
FILEMANAGER_HANDLER(userGetHandler);
FILEMANAGER_HANDLER(userDeleteHandler);
FILEMANAGER_HANDLER(userPostHandler);
FILEMANAGER_HANDLER(userPutHandler);
FILEMANAGER_HANDLER(settingsGetHandler);
FILEMANAGER_HANDLER(settingsPutHandler);
// Peer credentials and the "/sync" WebDAV settings.
FILEMANAGER_HANDLER(p2pPeerIdGetHandler);
FILEMANAGER_HANDLER(webdavSettingsGetHandler);
FILEMANAGER_HANDLER(webdavSettingsPostHandler);
FILEMANAGER_HANDLER(webdavEnable);
FILEMANAGER_HANDLER(webdavDisable);

// The front-end: the index page (any unrouted path) and the files under "/static/".
FILEMANAGER_HANDLER(indexHandler);
FILEMANAGER_HANDLER(staticHandler);

#undef FILEMANAGER_HANDLER

}  // namespace filemanager
