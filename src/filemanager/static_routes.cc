// The front-end: the index page for every path without a route, and the files under "/static/".
// Both come from the install folder's "frontend/dist", read from disk on every request and
// confined to that folder (fs::Root); text files pass through the field template first, so the
// same files work behind any prefix.
#include <fcntl.h>
#include <unistd.h>

#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>

#include <cerrno>
#include <memory>

#include "core/blocking.h"
#include "core/file_util.h"
#include "core/log.h"
#include "filemanager/field_template.h"
#include "filemanager/routes.h"
#include "fs/root.h"
#include "http_utils/mime.h"
#include "http_utils/os_file.h"
#include "http_utils/serve_content.h"
#include "http_utils/sniff.h"

namespace filemanager {
namespace {

constexpr std::string_view kStaticURL = "/static";

std::string distFolder(const data& d) { return core::JoinPath(d.installDir, "frontend/dist"); }

// The record every front-end file may refer to; "Json" is the other four as a JSON object,
// keys sorted, two blanks of indentation per level.
TemplateData staticData() {
  TemplateData fields = {
      {"Name", "ZEB"}, {"BaseURL", ""}, {"Version", "1.0.0"}, {"StaticURL", std::string(kStaticURL)}};
  std::string json = "{";
  const char* separator = "\n";
  for (const auto& [key, value] : fields) {  // a std::map: sorted by key
    json += separator;
    json += "  " + boost::json::serialize(boost::json::string(key)) + ": " +
            boost::json::serialize(boost::json::string(value));
    separator = ",\n";
  }
  json += "\n}";
  fields.emplace("Json", std::move(json));
  return fields;
}

// The body of a template page: page executed over the front-end's record.
asio::awaitable<core::Result<void>> executePage(std::shared_ptr<const FieldTemplate> page,
                                                core::Writer& out) {
  static const TemplateData fields = staticData();
  co_return co_await page->Execute(fields, out);
}

// Reads the file name below folder whole. A folder named as a file does not exist.
core::Result<std::string> readDistFile(const std::string& folder, std::string_view name) {
  auto root = fs::Root::Open(folder);
  if (!root) return std::unexpected(root.error());
  struct stat st {};
  auto fd = root->OpenFile(name, O_RDONLY, 0, &st);
  if (!fd) return std::unexpected(fd.error());
  if (S_ISDIR(st.st_mode)) return std::unexpected(core::ErrNotExist);
  std::string content;
  content.reserve(static_cast<std::size_t>(st.st_size));
  char buffer[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd->Get(), buffer, sizeof buffer);
    if (n == 0) return content;
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(core::Error::FromErrno(errno, "read " + std::string(name)));
    }
    content.append(buffer, static_cast<std::size_t>(n));
  }
}

// Sends file below the front-end folder through the field template, with contentType; a file
// that is no template goes out as it is, with the type its content shows.
asio::awaitable<Answer> handleWithStaticData(Response& res, const data& d, std::string file,
                                             std::string_view contentType) {
  res.Header().Set("Content-Type", contentType);
  if (file.starts_with(kStaticURL)) file.erase(0, kStaticURL.size());
  std::string folder = distFolder(d);
  auto content = co_await core::RunBlocking([&] { return readDistFile(folder, file); });
  if (!content) {
    if (content.error().Is(core::ErrNotExist)) co_return answer(404, content.error());
    core::Log().Error("open file " + core::JoinPath(folder, file) + " error",
                      {{"error", content.error()}});
    co_return answer(500, content.error());
  }
  auto parsed = FieldTemplate::Parse(core::BaseName(file), *content, "[{[", "]}]");
  if (!parsed) {
    res.Header().Set("Content-Type", http_utils::DetectContentType(*content));
    res.SetBody(std::move(*content));
    co_return answer(0);
  }
  auto page = std::make_shared<const FieldTemplate>(std::move(*parsed));
  res.SetBodyProducer([page](core::Writer& out) { return executePage(page, out); });
  co_return answer(0);
}

// An image below "img/" as a plain static file (ranges and conditional requests honoured);
// false when there is none.
bool serveImage(Request& req, Response& res, const data& d, std::string_view file) {
  auto root = fs::Root::Open(distFolder(d));
  if (!root) return false;
  struct stat st {};
  auto fd = root->OpenFile(file, O_RDONLY, 0, &st);
  if (!fd || !S_ISREG(st.st_mode)) return false;
  std::string name = core::BaseName(file);
  auto info = http_utils::FileInfo{name, st};
  int raw = fd->Release();
  http_utils::ServeContent(req, res, name, info,
                           std::make_unique<http_utils::OsFile>(raw, std::string(file), &st));
  return true;
}

}  // namespace

asio::awaitable<Answer> indexHandler(Request& req, Response& res, data& d) {
  if (req.Method() != "GET") co_return answer(404);
  res.Header().Set("x-xss-protection", "1; mode=block");
  co_return co_await handleWithStaticData(res, d, "index.html", "text/html; charset=utf-8");
}

asio::awaitable<Answer> staticHandler(Request& req, Response& res, data& d) {
  if (req.Method() != "GET") co_return answer(404);
  const std::string& file = req.Path();
  if (file.starts_with("/img/") && serveImage(req, res, d, file)) co_return answer(0);
  std::string_view ext = http_utils::Ext(file);
  std::string_view type = ext == ".js"    ? "application/javascript; charset=utf-8"
                          : ext == ".css" ? "text/css; charset=utf-8"
                                          : "text/html; charset=utf-8";
  co_return co_await handleWithStaticData(res, d, file, type);
}

}  // namespace filemanager
