// The raw download route: a file's bytes, or a folder packed on the fly into an archive.
#include <fcntl.h>

#include <boost/asio/buffer.hpp>

#include <cctype>
#include <memory>
#include <utility>

#include "core/blocking.h"
#include "core/file_util.h"
#include "filemanager/raw.h"
#include "filemanager/routes.h"
#include "http_server/path.h"
#include "http_utils/os_file.h"
#include "http_utils/serve_content.h"

namespace filemanager {
namespace {

struct Algorithm {
  std::string_view algo;
  ArchiveChoice choice;
};

const Algorithm kAlgorithms[] = {
    {"zip", {".zip", ArchiveFormat::kZip, "application/zip"}},
    {"tar", {".tar", ArchiveFormat::kTar, "application/octet-stream"}},
    {"targz", {".tar.gz", ArchiveFormat::kTarGz, "application/x-gzip"}},
    {"tarbz2", {".tar.bz2", ArchiveFormat::kTarBz2, "application/octet-stream"}},
    {"tarxz", {".tar.xz", ArchiveFormat::kTarXz, "application/octet-stream"}},
    {"tarlz4", {".tar.lz4", ArchiveFormat::kTarLz4, "application/octet-stream"}},
    {"tarsz", {".tar.sz", ArchiveFormat::kTarSz, "application/octet-stream"}},
};

bool keptInSegment(unsigned char c) {
  return std::isalnum(c) || std::string_view("-_.~$&+:=@").find(static_cast<char>(c)) !=
                                std::string_view::npos;
}

// Sends the archive piece by piece: each piece is made on the blocking pool, then written while
// the connection takes it. A failed write (the client is gone) stops the archive there.
asio::awaitable<core::Result<void>> produceArchive(std::shared_ptr<ArchiveWriter> writer,
                                                   core::Writer& out) {
  auto piece = std::make_shared<std::string>();
  for (;;) {
    bool done = co_await core::RunBlocking([writer, piece] { return writer->Next(*piece); });
    if (!piece->empty()) {
      auto wrote = co_await out.Write(asio::buffer(*piece));
      if (!wrote) co_return wrote;
    }
    if (done) co_return core::Result<void>{};
  }
}

}  // namespace

std::string attachmentDisposition(std::string_view name) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "attachment; filename*=utf-8''";
  for (unsigned char c : name) {
    if (keptInSegment(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

Checker ownedChecker(const data& d) {
  auto rules = std::make_shared<data>();
  rules->user = d.user;
  rules->settings = d.settings;
  return [rules](std::string_view path) { return rules->Check(path); };
}

core::Result<std::vector<std::string>> parseQueryFiles(const Request& req, const FileInfo& folder) {
  std::string files = req.Query("files");
  std::vector<std::string> paths;
  std::size_t start = 0;
  for (;;) {
    std::size_t comma = files.find(',', start);
    std::string_view name = std::string_view(files).substr(
        start, comma == std::string::npos ? std::string::npos : comma - start);
    std::string escaped;
    for (char c : name) escaped += c == '+' ? std::string("%2B") : std::string(1, c);
    auto decoded = http_server::QueryUnescape(escaped);
    if (!decoded) return std::unexpected(decoded.error());
    std::string clean = core::CleanPath("/" + *decoded);
    paths.push_back(core::JoinPath(folder.Path.empty() ? "/" : folder.Path, clean));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return paths;
}

core::Result<ArchiveChoice> parseQueryAlgorithm(const Request& req) {
  std::string algo = req.Query("algo");
  if (algo.empty() || algo == "true") algo = "zip";
  for (const Algorithm& a : kAlgorithms) {
    if (a.algo == algo) return a.choice;
  }
  return core::Fail(core::ErrorKind::kInvalid, "format not implemented");
}

Answer rawFileHandler(Request& req, Response& res, const FileInfo& file) {
  struct stat st {};
  auto fd = file.root->OpenFile(file.Path, O_RDONLY, 0, &st);
  if (!fd) return answer(500, fd.error());
  res.Header().Set("Content-Disposition",
                   req.Query("inline") == "true" ? "inline" : attachmentDisposition(file.Name));
  auto content = std::make_unique<http_utils::OsFile>(fd->Release(), file.Path, &st);
  http_utils::ServeContent(req, res, file.Name, http_utils::FileInfo{file.Name, st},
                           std::move(content));
  return answer(0);
}

Answer rawDirHandler(Request& req, Response& res, const FileInfo& folder, Checker checker) {
  auto paths = parseQueryFiles(req, folder);
  if (!paths) return answer(500, paths.error());
  auto algo = parseQueryAlgorithm(req);
  if (!algo) return answer(500, algo.error());
  std::string name = folder.Name.empty() || folder.Name == "." ? "archive" : folder.Name;
  res.Header().Set("Content-Disposition", attachmentDisposition(name + algo->extension));
  res.Header().Set("Content-Type", std::string(algo->contentType));
  auto writer = std::make_shared<ArchiveWriter>(algo->format, *folder.root,
                                                std::move(checker), std::move(*paths));
  res.SetBodyProducer([writer](core::Writer& out) { return produceArchive(writer, out); });
  return answer(0);
}

asio::awaitable<Answer> rawHandler(Request& req, Response& res, data& d) {
  const User& user = d.actor();
  if (!user.Perm.Download) co_return answer(202);
  Checker checker = ownedChecker(d);
  auto describe = core::RunBlocking(
      [&] { return NewFileInfo(user, req.Path(), user.Perm.Modify, false, checker); });
  auto info = co_await std::move(describe);
  if (!info) co_return answer(errToStatus(info.error()), info.error());
  if (info->IsDir) co_return rawDirHandler(req, res, *info, std::move(checker));
  co_return rawFileHandler(req, res, *info);
}

}  // namespace filemanager
