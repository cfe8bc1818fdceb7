#include "service/local_publish.h"

#include <sys/stat.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <functional>
#include <map>
#include <optional>
#include <vector>

#include "core/blocking.h"
#include "core/file_util.h"
#include "core/json_record.h"
#include "core/reader.h"
#include "fennox_utils/os.h"
#include "http_server/request.h"
#include "http_server/response.h"
#include "service/service_db.h"

namespace service {

namespace asio = boost::asio;

namespace {

namespace json = boost::json;
using http_server::Request;
using http_server::Response;

constexpr const char* kNotLocal = "folders are published through the platform, not locally\n";

// The stored folder of every service, by subdomain.
std::map<std::string, std::string> servePaths(core::KvStore& db) {
  std::map<std::string, std::string> out;
  (void)db.View([&](core::ReadTx& tx) -> core::Result<void> {
    auto bucket = tx.GetBucket(BucketServePaths);
    // Without the bucket no folder has been stored, and the result is an empty map.
    if (!bucket) return {};
    return bucket->ForEach([&](std::string_view key, std::string_view value) {
      // Key and value are copied into the map's own strings, so the result can be used after the
      // transaction has ended.
      out.emplace(key, value);
      return true;
    });
  });
  return out;
}

void answer(Response& res, int status, std::string body, std::string_view type) {
  res.SetStatus(status);
  res.Header().Set("Content-Type", type);
  res.SetBody(std::move(body));
}

void answerText(Response& res, int status, std::string body) {
  answer(res, status, std::move(body), "text/plain; charset=utf-8");
}

// A refused request is 400; other errors map as every HTTP answer maps them.
int statusOf(const core::Error& err) {
  return err.IsKind(core::ErrorKind::kInvalid) ? 400 : http_server::errToStatus(err);
}

// The body of both routes: a JSON object with text members; absent and null ones are "".
struct folderRequest {
  std::string folder;
  std::string subdomain;  // unpublish only
};

template <typename R, typename F>
void visitFields(R& r, F&& f) requires std::is_same_v<std::remove_const_t<R>, folderRequest> {
  f("folder", r.folder);
  f("subdomain", r.subdomain);
}

core::Result<folderRequest> decodeRequest(const core::Result<std::string>& body) {
  if (!body) return std::unexpected(body.error());
  boost::system::error_code ec;
  json::value v = json::parse(*body, ec);
  if (ec || !v.is_object()) return core::Fail(core::ErrorKind::kInvalid, "invalid json body");
  return core::RecordFromJson<folderRequest>(v, "request");
}

constexpr std::size_t kMaxBody = 64 * 1024;

void answerError(Response& res, const core::Error& err) { answerText(res, statusOf(err), err.text()); }

}  // namespace

// Checks the folder, looks for a top-level service that already has it stored, adds one only if
// none is found, and then starts whichever was chosen. A repeated publish of the same folder
// therefore keeps its id and subdomain.
core::Result<json::object> LocalPublisher::Publish(const std::string& given) {
  if (given.empty() || given.front() != '/') {
    return core::Fail(core::ErrorKind::kInvalid, "folder must be an absolute path: " + given);
  }
  // From here on only the cleaned path is used: it is compared, given to the registry and
  // returned. Unpublish cleans its argument the same way, so both must keep using the same
  // function for their paths to match.
  std::string folder = core::CleanPath(given);
  struct stat st;
  // stat follows symbolic links, so a link to a directory is accepted.
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return core::Fail(core::ErrorKind::kInvalid, "not a directory: " + folder);
  }
  auto all = platform.AllServices();
  if (!all) return std::unexpected(all.error());
  auto paths = servePaths(db);
  std::optional<fennox_utils::Service> chosen;
  for (const auto& s : *all) {
    // A subdomain without a stored folder gives "" here, which cannot equal a path that passed
    // stat. Services with a parent are skipped. The loop does not stop at a match, so with several
    // the last one is chosen.
    if (s.ParentId == 0 && paths[s.Subdomain] == folder) chosen = s;
  }
  if (!chosen) {
    // "/srv/photos" gives "photos", the part after the last slash. For "/" that part would be
    // empty, hence the fixed name.
    std::string name = folder == "/" ? "root" : folder.substr(folder.rfind('/') + 1);
    auto added = platform.AddService(name, fennox_utils::GOOS());
    if (!added) return std::unexpected(added.error());
    chosen = *added;
  }
  if (auto started = services.startService(chosen->Id, folder, "", ""); !started) {
    return std::unexpected(started.error());
  }
  json::object out;
  out["id"] = chosen->Id;
  out["subdomain"] = chosen->Subdomain;
  out["serve_path"] = folder;
  return out;
}

// Searches the registry's current listing for an entry whose folder or subdomain equals the
// argument, and stops the first one found.
core::Result<void> LocalPublisher::Unpublish(const std::string& folderOrSubdomain) {
  if (folderOrSubdomain.empty()) {
    return core::Fail(core::ErrorKind::kInvalid, "a folder or a subdomain is required");
  }
  // A leading slash marks a folder, which is cleaned like in Publish; anything else is compared
  // unchanged as a subdomain.
  std::string wanted = folderOrSubdomain.starts_with("/") ? core::CleanPath(folderOrSubdomain)
                                                          : folderOrSubdomain;
  for (const json::value& v : services.getServices()) {
    const json::object& s = v.as_object();
    // at, as_object and as_string throw on a missing key or another type, so each listed entry
    // must be an object with both fields as text.
    if (s.at("serve_path").as_string() == wanted || s.at("subdomain").as_string() == wanted) {
      // The registry stops services by subdomain, so a match on the folder is translated to the
      // entry's subdomain.
      return services.stopService(std::string(s.at("subdomain").as_string()), "", "");
    }
  }
  return core::Fail(core::ErrorKind::kNotExist, "no published folder " + folderOrSubdomain);
}

namespace {

// What a local-platform route answers on success: the body and its content type.
struct Answer {
  std::string body;
  // Only a view: the text must outlive the Answer. Both actions use string literals.
  std::string_view type;
};
using LocalAction = std::function<core::Result<Answer>(LocalPublisher&, const folderRequest&)>;

// A POST route of the local platform: 404 when the platform is not local; the decoded body goes
// to act, which runs off the I/O threads.
void addLocalRoute(http_server::Router& router, std::string path, Instance& instance, LocalAction act) {
  router.Handle("POST", std::move(path),
                [&instance, act = std::move(act)](Request& req, Response& res) -> asio::awaitable<void> {
                  LocalPublisher* publisher = instance.publisher.load();
                  if (publisher == nullptr) {
                    answerText(res, 404, kNotLocal);
                    co_return;
                  }
                  auto body = co_await core::ReadAll(req.Body(), kMaxBody);
                  auto request = decodeRequest(body);
                  if (!request) {
                    answerError(res, request.error());
                    co_return;
                  }
                  auto done = co_await core::RunBlocking([&] { return act(*publisher, *request); });
                  if (done) {
                    answer(res, 200, std::move(done->body), done->type);
                  } else {
                    answerError(res, done.error());
                  }
                });
}

}  // namespace

void addLocalRoutes(http_server::Router& router, Instance& instance) {
  addLocalRoute(router, "/local/publish", instance,
                [](LocalPublisher& publisher, const folderRequest& request) -> core::Result<Answer> {
                  auto published = publisher.Publish(request.folder);
                  if (!published) return std::unexpected(published.error());
                  return Answer{json::serialize(*published), "application/json"};
                });
  addLocalRoute(router, "/local/unpublish", instance,
                [](LocalPublisher& publisher, const folderRequest& request) -> core::Result<Answer> {
                  const std::string& target = request.folder.empty() ? request.subdomain : request.folder;
                  if (auto done = publisher.Unpublish(target); !done) return std::unexpected(done.error());
                  return Answer{"OK", "text/plain; charset=utf-8"};
                });
}

}  // namespace service
