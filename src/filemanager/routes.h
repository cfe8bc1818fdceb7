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
// Raw download of a file or an archive of a folder (the path after "/api/raw"); 202 without the
// download permission.
FILEMANAGER_HANDLER(rawHandler);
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
FILEMANAGER_HANDLER(p2pCreateSharePostHandler);
FILEMANAGER_HANDLER(p2pUpdateSharePutHandler);
FILEMANAGER_HANDLER(p2pShareSettingGetHandler);
FILEMANAGER_HANDLER(webdavSettingsGetHandler);
FILEMANAGER_HANDLER(webdavSettingsPostHandler);
FILEMANAGER_HANDLER(webdavEnable);
FILEMANAGER_HANDLER(webdavDisable);
// The service record and folder, child services, the daemon's services, mirrors.
FILEMANAGER_HANDLER(serviceGetHandler);
FILEMANAGER_HANDLER(servePathGetHandler);
FILEMANAGER_HANDLER(startSubBasicService);
FILEMANAGER_HANDLER(stopSubBasicService);
FILEMANAGER_HANDLER(getLocalServices);
FILEMANAGER_HANDLER(reloadLocalServices);
FILEMANAGER_HANDLER(updateMirror);
FILEMANAGER_HANDLER(reloadMirror);
FILEMANAGER_HANDLER(pauseMirror);
FILEMANAGER_HANDLER(resumeMirror);
// The sync engine's web interface.
FILEMANAGER_HANDLER(syncthingKeyGetHandler);
FILEMANAGER_HANDLER(syncthingAnyHandler);
// Office callbacks (the path below the served folder).
FILEMANAGER_HANDLER(wpsCallbackGetFileInfo);
FILEMANAGER_HANDLER(wpsCallbackSaveFile);
FILEMANAGER_HANDLER(wpsCallbackRenameFile);
FILEMANAGER_HANDLER(onlyofficeSaveFile);
// Share links (the shared path after "/api/share"; the hash after the public prefixes).
FILEMANAGER_HANDLER(sharePostHandler);
FILEMANAGER_HANDLER(shareGetsHandler);
FILEMANAGER_HANDLER(shareDeleteHandler);
FILEMANAGER_HANDLER(publicShareHandler);
// The shared item's raw download with the link's password ("pass"): 403 without it, 202 when the
// owner may not download.
FILEMANAGER_HANDLER(publicDlHandler);

// The front-end: the index page (any unrouted path) and the files under "/static/".
FILEMANAGER_HANDLER(indexHandler);
FILEMANAGER_HANDLER(staticHandler);

#undef FILEMANAGER_HANDLER

// The image or video thumbnail of the path (after the route's prefix) below the served folder.
enum class ThumbnailKind { kImage, kVideo };
handleFunc thumbnailHandler(std::shared_ptr<const ThumbnailGenerator> generator,
                            ThumbnailKind kind);

}  // namespace filemanager
