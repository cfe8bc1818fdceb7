// The callbacks of the online office suites: describe, save and rename a file of the served
// folder (the route's path below it, confined at open time, links included). A save is written
// beside the file and takes its place only once the whole body has arrived, so a cut or short
// save leaves the previous content whole; a rename never replaces another file.
#include <boost/json/object.hpp>

#include <vector>

#include "core/file_util.h"
#include "filemanager/routes.h"
#include "fs/root.h"

namespace filemanager {
namespace {

constexpr std::size_t kSaveBuffer = 64 * 1024;

// {"name"} of a rename.
struct renameRequest {
  std::string Name;
};
template <typename R, typename F>
void visitFields(R& r, F&& f) requires std::is_same_v<std::remove_const_t<R>, renameRequest> {
  f("name", r.Name);
}

// Whether a save ends as the callback asks: the body arrived whole, and its size is the
// request's Content-Length.
enum class Saved { kWhole, kLengthUnknown, kShort };

// Writes the request body into a replacement of path and, once the body has ended where its
// framing says, puts it in the file's place. A body of known length that ends short is dropped.
asio::awaitable<core::Result<Saved>> saveBody(Request& req, const fs::Root& root,
                                              const std::string& path) {
  auto replacement = root.Replace(path, 0666);
  if (!replacement) co_return std::unexpected(replacement.error());
  std::vector<char> buf(kSaveBuffer);
  std::uint64_t written = 0;
  for (;;) {
    auto n = co_await req.Body().Read(asio::buffer(buf));
    if (!n) {
      if (n.error().Is(core::ErrEOF)) break;
      co_return std::unexpected(n.error());
    }
    if (auto w = core::WriteAll(replacement->Fd(), std::string_view(buf.data(), *n), path); !w) {
      co_return std::unexpected(w.error());
    }
    written += *n;
  }
  std::optional<std::uint64_t> length = req.ContentLength();
  if (length && written != *length) co_return Saved::kShort;
  if (auto committed = replacement->Commit(); !committed) {
    co_return std::unexpected(committed.error());
  }
  co_return length ? Saved::kWhole : Saved::kLengthUnknown;
}

// {"size", "modify_time"} of path, or its error's status.
Answer fileInfo(Response& res, const fs::Root& root, const std::string& path) {
  auto st = root.Stat(path);
  if (!st) return answer(st.error().Is(core::ErrNotExist) ? 404 : 500, st.error());
  boost::json::object o;
  o["size"] = static_cast<std::int64_t>(st->st_size);
  o["modify_time"] = static_cast<std::int64_t>(st->st_mtime);
  return renderJSON(res, o);
}

// A save callback: the file's description (WPS) or an empty 200 (OnlyOffice) once saved whole;
// (500, none) when the size does not match the request's Content-Length.
asio::awaitable<Answer> save(Request& req, Response& res, data& d, bool describe) {
  auto root = fs::Root::Open(d.servePath);
  if (!root) co_return answer(500, root.error());
  auto saved = co_await saveBody(req, *root, req.Path());
  if (!saved) co_return answer(500, saved.error());
  if (*saved != Saved::kWhole) co_return answer(500);
  if (describe) co_return fileInfo(res, *root, req.Path());
  co_return answer(0);
}

}  // namespace

asio::awaitable<Answer> wpsCallbackGetFileInfo(Request& req, Response& res, data& d) {
  auto root = fs::Root::Open(d.servePath);
  if (!root) co_return answer(500, root.error());
  co_return fileInfo(res, *root, req.Path());
}

asio::awaitable<Answer> wpsCallbackSaveFile(Request& req, Response& res, data& d) {
  co_return co_await save(req, res, d, true);
}

asio::awaitable<Answer> onlyofficeSaveFile(Request& req, Response& res, data& d) {
  co_return co_await save(req, res, d, false);
}

asio::awaitable<Answer> wpsCallbackRenameFile(Request& req, Response&, data& d) {
  auto body = co_await decodeRecord<renameRequest>(req);
  if (!body) co_return answer(400, body.error());
  const std::string& name = body->Name;
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      name.find('\0') != std::string::npos) {
    co_return answer(400);
  }
  auto root = fs::Root::Open(d.servePath);
  if (!root) co_return answer(500, root.error());
  const std::string& path = req.Path();
  std::string target = core::JoinPath(core::ParentOf(path), name);
  // Keeping its own name is no clash with another file.
  if (target == core::CleanPath(path) && root->Stat(path)) co_return answer(0);
  if (auto renamed = root->Rename(path, target, false); !renamed) {
    if (renamed.error().Is(core::ErrExist)) co_return answer(409, renamed.error());
    co_return answer(500, renamed.error());
  }
  co_return answer(0);
}

}  // namespace filemanager
