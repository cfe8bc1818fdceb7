// The resource API: describe, upload, create, delete, copy and move files inside the acting
// user's home folder. Every change goes through the user's folder (confined below the home at
// open time, links included) and runs inside the command hooks.
#include <boost/json/object.hpp>

#include <cstdio>
#include <vector>

#include "core/blocking.h"
#include "core/file_util.h"
#include "filemanager/files.h"
#include "filemanager/handler.h"
#include "filemanager/routes.h"
#include "http_server/path.h"
#include "webdav/dir.h"

namespace filemanager {
namespace {

// Chunk size for reading request bodies, so memory use stays the same however large the upload is.
constexpr std::size_t kCopyBuffer = 64 * 1024;

// The acting user's home as a confined folder.
webdav::Dir userDir(const data& d) { return webdav::Dir(d.actor().Home, "", skipPatterns()); }

// Creates path and its missing parents inside dir; existing folders are fine.
core::Result<void> mkdirAll(webdav::Dir& dir, std::string_view path, unsigned perm) {
  std::string prefix;
  std::size_t start = 0;
  while (start < path.size()) {
    auto slash = path.find('/', start);
    std::string_view part = path.substr(start, slash == std::string_view::npos ? path.npos : slash - start);
    start = slash == std::string_view::npos ? path.size() : slash + 1;
    if (part.empty()) continue;
    prefix += "/";
    prefix += part;
    if (auto made = dir.Mkdir(prefix, perm); !made) {
      if (!made.error().IsKind(core::ErrorKind::kExist)) return made;
      auto st = dir.Stat(prefix);
      if (!st) return std::unexpected(st.error());
      if (!st->isDir()) return made;
    }
  }
  return {};
}

// Reads and drops what is left of the request body.
asio::awaitable<void> drain(core::Reader& body) {
  std::vector<char> buf(kCopyBuffer);
  for (;;) {
    auto n = co_await body.Read(asio::buffer(buf));
    // Any error ends the loop, the normal end of the body as well as a broken connection.
    if (!n) co_return;
  }
}

// Writes the request body into a pending replacement of path (created beside it, renamed over it
// only once the whole body is written) and sets the ETag: "<mtime ns hex><size hex>".
asio::awaitable<core::Result<void>> writeUpload(Request& req, Response& res, webdav::Dir& dir,
                                                std::string_view path) {
  if (auto made = mkdirAll(dir, core::ParentOf(path), 0777); !made) co_return made;
  auto pending = dir.CreatePending(path, 0666);
  if (!pending) co_return std::unexpected(pending.error());
  http_utils::File& file = (*pending)->file();
  std::vector<char> buf(kCopyBuffer);
  for (;;) {
    auto n = co_await req.Body().Read(asio::buffer(buf));
    if (!n) {
      if (n.error().Is(core::ErrEOF)) break;
      co_return std::unexpected(n.error());
    }
    if (auto written = file.Write(std::string_view(buf.data(), *n)); !written) co_return written;
  }
  auto info = file.Stat();
  if (!info) co_return std::unexpected(info.error());
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                   info->modTime().time_since_epoch()).count();
  char etag[64];
  std::snprintf(etag, sizeof etag, "\"%llx%llx\"", static_cast<unsigned long long>(nanos),
                static_cast<unsigned long long>(info->size()));
  if (auto committed = (*pending)->Commit(); !committed) co_return committed;
  res.Header().Set("ETag", etag);
  co_return core::Result<void>{};
}

// Whether b lies below a, both cleaned absolute paths.
bool below(std::string_view a, std::string_view b) {
  // The slash test separates a child from a longer name: "/a/b" is below "/a", while "/ab" is not.
  // Equal paths give false, and the size test keeps the index in range.
  return b.size() > a.size() && b.starts_with(a) && b[a.size()] == '/';
}

asio::awaitable<Answer> postPut(Request& req, Response& res, data& d) {
  const std::string& path = req.Path();
  if (path.ends_with('/')) {
    if (req.Method() == "PUT") co_return answer(405);
    auto dir = userDir(d);
    co_return errAnswer(mkdirAll(dir, path, 0777));
  }
  auto dir = userDir(d);
  if (req.Method() == "POST" && req.Query("override") != "true") {
    if (dir.Stat(path)) co_return answer(409);
  }
  HookAction action = [&]() -> asio::awaitable<core::Result<void>> {
    co_return co_await writeUpload(req, res, dir, path);
  };
  auto done = co_await d.RunHook(std::move(action), "upload", path, "");
  co_return errAnswer(done);
}

}  // namespace

asio::awaitable<Answer> resourceGetHandler(Request& req, Response& res, data& d) {
  const User& user = d.actor();
  Checker checker = [&d](std::string_view p) { return d.Check(p); };
  // Reading file details can block, so it runs through RunBlocking. The references captured here
  // stay valid because the coroutine waits for the result.
  auto info = co_await core::RunBlocking(
      [&] { return NewFileInfo(user, req.Path(), user.Perm.Modify, true, checker); });
  if (!info) co_return answer(errToStatus(info.error()), info.error());
  if (info->IsDir) {
    info->listing->Sorting = user.Sorting;
    ApplySort(*info->listing);
  } else if (std::string algo = req.Query("checksum"); !algo.empty()) {
    auto summed = co_await core::RunBlocking([&] { return Checksum(*info, algo); });
    if (!summed) {
      // An unknown algorithm name is the client's mistake and gives 400. The general mapping would
      // make it 500.
      if (summed.error().Is(ErrInvalidOption)) co_return answer(400);
      co_return answer(500, summed.error());
    }
    // A checksum request wants the sum, so the file's text is left out of the answer.
    info->Content.clear();
  }
  co_return renderJSON(res, ToJson(*info));
}

asio::awaitable<Answer> resourceDeleteHandler(Request& req, Response&, data& d) {
  const std::string& path = req.Path();
  if (path == "/" || !d.actor().Perm.Delete || !d.Check(path)) co_return answer(403);
  auto dir = userDir(d);
  HookAction action = [&]() -> asio::awaitable<core::Result<void>> {
    co_return co_await core::RunBlocking([&] { return dir.RemoveAll(path); });
  };
  auto done = co_await d.RunHook(std::move(action), "delete", path, "");
  co_return errAnswer(done);
}

asio::awaitable<Answer> resourcePostPutHandler(Request& req, Response& res, data& d) {
  const User& user = d.actor();
  // POST needs the right to create, even when it overwrites; PUT needs the right to modify.
  bool allowed = req.Method() == "POST" ? user.Perm.Create : user.Perm.Modify;
  // Starts as a refusal and is replaced only when the upload is allowed. The single way out makes
  // sure the body is drained in both cases.
  Answer a = answer(403);
  if (allowed && d.Check(req.Path())) a = co_await postPut(req, res, d);
  co_await drain(req.Body());
  co_return a;
}

asio::awaitable<Answer> resourcePatchHandler(Request& req, Response&, data& d) {
  auto destination = http_server::QueryUnescape(req.Query("destination"));
  if (!destination) co_return answer(errToStatus(destination.error()), destination.error());
  if (destination->find('\0') != std::string::npos) co_return answer(400);
  const std::string dst = core::CleanPath("/" + *destination);
  const std::string& src = req.Path();
  if (dst == "/" || src == "/") co_return answer(403);
  std::string action = req.Query("action") == "copy" ? "copy" : "rename";
  const User& user = d.actor();
  bool allowed = action == "copy" ? user.Perm.Create : user.Perm.Rename;
  if (!allowed || !d.Check(src) || !d.Check(dst)) co_return answer(403);
  // A folder copied into its own subtree would grow until the file system refuses a path.
  if (below(core::CleanPath(src), dst)) co_return answer(403);
  auto dir = userDir(d);
  HookAction run = [&]() -> asio::awaitable<core::Result<void>> {
    if (action == "copy") {
      co_return co_await core::RunBlocking([&] { return Copy(user, src, dst); });
    }
    co_return dir.Rename(src, dst);
  };
  auto done = co_await d.RunHook(std::move(run), action, src, dst);
  co_return errAnswer(done);
}

}  // namespace filemanager
