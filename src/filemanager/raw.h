// Raw downloads: a file's bytes as they are, or a folder (or entries chosen inside it) packed
// into an archive while it is sent.
//
// rawFileHandler and rawDirHandler serve an item described by NewFileInfo in any view: the
// acting user's (rawHandler) or a share owner's. A caller describes the item, then hands it on:
//
//   Checker checker = ownedChecker(d);  // or a checker of the owner's rules, owning them
//   auto describe = core::RunBlocking(
//       [&] { return NewFileInfo(view, path, false, false, checker); });
//   auto info = co_await std::move(describe);
//   if (!info) co_return answer(errToStatus(info.error()), info.error());
//   if (info->IsDir) co_return rawDirHandler(req, res, *info, std::move(checker));
//   co_return rawFileHandler(req, res, *info);
//
// Both read the query arguments of req ("inline"; "files" and "algo") and answer (0, none) once
// the response is set up, or (500, error) when the item cannot be served.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "filemanager/archive_writer.h"
#include "filemanager/files.h"
#include "filemanager/pipeline.h"

namespace filemanager {

// Answers the file's bytes through ServeContent (ranges, conditions, content type), as an
// attachment under its name, or "inline" when the argument "inline" is "true".
Answer rawFileHandler(http_server::Request& req, http_server::Response& res, const FileInfo& file);

// Answers an archive of the folder, or of the entries "files" names inside it, in the format
// "algo" chooses, named after the folder. The archive is produced while it is sent, after this
// returns: checker is kept and called from the blocking pool until then, so it must own what it
// reads.
Answer rawDirHandler(http_server::Request& req, http_server::Response& res, const FileInfo& folder,
                     Checker checker);

// A checker of d's rules (the acting user's, then the global ones) that owns a copy of them.
Checker ownedChecker(const data& d);

// The paths the argument "files" names inside folder: split at ",", each decoded as a query
// component (a "+" kept as a plus sign), made absolute and cleaned, so it stays below the
// folder, and joined to the folder's path. Without the argument: the folder itself. A bad escape
// is kInvalid.
core::Result<std::vector<std::string>> parseQueryFiles(const http_server::Request& req,
                                                       const FileInfo& folder);

struct ArchiveChoice {
  std::string extension;  // ".zip", ".tar.gz" ...
  ArchiveFormat format;
  std::string_view contentType;  // what a sniffer would tell of the archive's first bytes
};
// The archive "algo" asks for: "zip" (also absent, empty or "true"), "tar", "targz", "tarbz2",
// "tarxz", "tarlz4", "tarsz"; anything else is kInvalid "format not implemented".
core::Result<ArchiveChoice> parseQueryAlgorithm(const http_server::Request& req);

// "attachment; filename*=utf-8''" and name with every byte escaped but letters, digits and
// "-_.~$&+:=@".
std::string attachmentDisposition(std::string_view name);

}  // namespace filemanager
