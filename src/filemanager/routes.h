// The route handlers of the file service (module-internal; NewHandler registers them).
#pragma once

#include <memory>

#include "filemanager/pipeline.h"
#include "filemanager/thumbnail.h"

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
// Search below the path (after "/api/search" or "/p2p/api/search").
FILEMANAGER_HANDLER(searchHandler);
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

#undef FILEMANAGER_HANDLER

// The image or video thumbnail of the path (after the route's prefix) below the served folder.
enum class ThumbnailKind { kImage, kVideo };
handleFunc thumbnailHandler(std::shared_ptr<const ThumbnailGenerator> generator,
                            ThumbnailKind kind);

}  // namespace filemanager
