#include "service/api.h"

#include <fcntl.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <charconv>

#include "core/blocking.h"
#include "core/file_util.h"
#include "core/json_error.h"
#include "core/log.h"
#include "core/reader.h"
#include "core/time_text.h"
#include "http_server/host_origin.h"
#include "http_server/path.h"
#include "http_server/request.h"
#include "http_server/response.h"
#include "service/local_publish.h"
#include "service/ping.h"

namespace service {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using http_server::Handler;
using http_server::Request;
using http_server::Response;

// The limit given to ReadAll for a request body: 1 << 20 is 1,048,576 bytes.
constexpr std::size_t kMaxBody = 1 << 20;

void plainText(Response& res, int status, std::string body) {
  res.SetStatus(status);
  res.Header().Set("Content-Type", "text/plain; charset=utf-8");
  res.SetBody(std::move(body));
}

void jsonBody(Response& res, const json::value& value) {
  res.SetStatus(200);
  res.Header().Set("Content-Type", "application/json");
  res.SetBody(json::serialize(value));
}

// The answer to a start or stop: 200 "OK", or 500 with the error's text.
void answerOutcome(Response& res, const core::Result<void>& outcome) {
  if (outcome) {
    plainText(res, 200, "OK");
  } else {
    plainText(res, 500, outcome.error().text());
  }
}

// One field of a request body: the key and where its value goes.
struct BodyField {
  // Exactly one of the two pointers is to be set: bindForm writes through `integer` whenever
  // `text` is null. The targets belong to the caller and must stay alive until binding has
  // finished.
  std::string_view key;
  std::int64_t* integer = nullptr;
  std::string* text = nullptr;
};

// Fills fields from a JSON object: unknown keys are ignored, missing keys and nulls leave the
// field empty, a value of the wrong type is an error.
core::Result<void> bindJson(std::string_view body, const std::vector<BodyField>& fields) {
  boost::system::error_code ec;
  json::value value = json::parse(body, ec);
  if (ec) return core::Fail(core::ErrorKind::kInvalid, "invalid json body: " + ec.message());
  if (!value.is_object()) {
    return core::Fail(core::ErrorKind::kInvalid, "invalid json body: not an object");
  }
  for (const BodyField& f : fields) {
    const json::value* v = value.as_object().if_contains(f.key);
    if (!v || v->is_null()) continue;
    if (f.text && v->is_string()) {
      *f.text = v->as_string();
    } else if (f.integer && v->is_int64()) {
      *f.integer = v->as_int64();
    } else {
      return std::unexpected(core::JsonTypeError(
          *v, "field " + std::string(f.key) + " of type " + (f.text ? "string" : "int64")));
    }
  }
  return {};
}

// Fills fields from an application/x-www-form-urlencoded body.
core::Result<void> bindForm(std::string_view body, const std::vector<BodyField>& fields) {
  // The decoded text is thrown away. Decoding the whole body once finds bad escapes, which
  // QueryArg below has no way to report, as it only tells whether the key was found.
  if (!http_server::QueryUnescape(body)) {
    return core::Fail(core::ErrorKind::kInvalid, "invalid form body");
  }
  for (const BodyField& f : fields) {
    bool found = false;
    std::string value = http_server::QueryArg(body, f.key, &found);
    if (!found) continue;
    if (f.text) {
      *f.text = value;
      continue;
    }
    // The number must take up the whole value. "7" passes, while "7x", an out-of-range number and
    // the empty value of "service_id=" are errors. Leaving the key out is fine and keeps the
    // target as it was.
    auto [end, err] = std::from_chars(value.data(), value.data() + value.size(), *f.integer);
    if (err != std::errc() || end != value.data() + value.size()) {
      return core::Fail(core::ErrorKind::kInvalid,
                        "invalid form value for \"" + std::string(f.key) + "\"");
    }
  }
  return {};
}

// Reads the request body and binds it by its content type (JSON or a URL-encoded form).
asio::awaitable<core::Result<void>> bindBody(Request& req, std::vector<BodyField> fields) {
  std::string_view type = req.Header().Get("Content-Type");
  // Cuts off parameters: "application/json; charset=utf-8" becomes "application/json". Without a
  // ';' find returns npos and substr keeps the whole text. The comparison below is case-sensitive.
  type = type.substr(0, type.find(';'));
  while (!type.empty() && type.back() == ' ') type.remove_suffix(1);
  bool isJson = type == "application/json";
  bool isForm = type == "application/x-www-form-urlencoded";
  if (!isJson && !isForm) {
    co_return core::Fail(core::ErrorKind::kInvalid,
                         type.empty() ? "missing content type"
                                      : "unsupported content type " + std::string(type));
  }
  // Reached only with a supported type, so other bodies are refused unread. A read error goes back
  // to the handler like a binding error and becomes a 400.
  auto body = co_await core::ReadAll(req.Body(), kMaxBody);
  if (!body) co_return std::unexpected(body.error());
  co_return isJson ? bindJson(*body, fields) : bindForm(*body, fields);
}

// Closes every connection after its one answer.
Handler closeConn(Handler next) {
  // The header is set before the next handler runs, so it does not depend on how that one ends.
  // The coroutine reads `next` from the closure, so the Handler must stay alive until its
  // awaitable has finished.
  return [next = std::move(next)](Request& req, Response& res) -> asio::awaitable<void> {
    res.Header().Set("Connection", "close");
    co_await next(req, res);
  };
}

asio::awaitable<void> handlePing(Request&, Response& res) {
  plainText(res, 200, kPong);
  co_return;
}

asio::awaitable<void> handleRuntime(Instance& instance, Request&, Response& res) {
  // The duration is taken from the steady clock, so setting the system time does not distort it.
  // The wall clock is used only for "start_at".
  auto elapsed = std::chrono::steady_clock::now() - instance.runtimeSteady;
  // Boost.JSON keeps the order of insertion, so the assignments below fix the order of keys in the
  // answer.
  json::object record;
  record["start_at"] = core::FormatDateTime(instance.runtime);
  record["runtime"] = core::FormatDuration(elapsed);
  record["available"] = instance.available.load();
  record["startupms"] = instance.startupms.load();
  record["machine_code"] = instance.machineCode;
  record["data_dir"] = instance.dataDir;
  jsonBody(res, record);
  co_return;
}

// The size at which a log file is rotated (to its name plus ".1", once): with debug lines a busy
// daemon writes tens of megabytes an hour.
constexpr std::uint64_t kLogFileCap = 16 << 20;

// Switches log capture: a non-zero "start" to a new time-stamped file in the install directory,
// capped at kLogFileCap, 0 (or anything that is not a number) back to standard error.
asio::awaitable<void> handleLogging(Instance& instance, Request& req, Response& res) {
  std::string_view param = req.UserValue("start");
  long long start = 0;
  auto [end, ec] = std::from_chars(param.data(), param.data() + param.size(), start);
  if (ec != std::errc() || end != param.data() + param.size()) start = 0;

  int previous = STDERR_FILENO;
  if (start != 0) {
    std::string path = core::JoinPath(
        instance.installDir, core::FormatFileStamp(std::chrono::system_clock::now()) + ".log");
    auto opened = instance.logger->LogToFile(path, kLogFileCap);
    if (!opened) {
      core::Log().Error("create log file " + path + " error", {{"error", opened.error()}});
      plainText(res, 500, opened.error().text());
      co_return;
    }
    previous = *opened;
  } else {
    previous = instance.logger->LogFile(STDERR_FILENO);
  }
  if (previous >= 0 && previous != STDERR_FILENO) ::close(previous);
  plainText(res, 200, "OK");
}

asio::awaitable<void> handleStart(Instance& instance, Request& req, Response& res) {
  std::int64_t serviceId = 0;
  std::string servePath, cookieName, cookieValue;
  std::vector<BodyField> fields;
  fields.push_back({"service_id", &serviceId});
  fields.push_back({"serve_path", nullptr, &servePath});
  fields.push_back({"auth_cookie_name", nullptr, &cookieName});
  fields.push_back({"auth_cookie_value", nullptr, &cookieValue});
  if (auto bound = co_await bindBody(req, std::move(fields)); !bound) {
    plainText(res, 400, bound.error().text());
    co_return;
  }
  // A platform request and a reload: seconds of blocking work.
  answerOutcome(res, co_await core::RunBlocking([&] {
    // The job refers to this coroutine's locals. They stay valid because the coroutine is
    // suspended, with its frame intact, until the job is done.
    return instance.services.load()->startService(serviceId, servePath, cookieName, cookieValue);
  }));
}

// Follows the same path as handleStart, but names the service by subdomain and not by numeric id.
asio::awaitable<void> handleStop(Instance& instance, Request& req, Response& res) {
  std::string subdomain, cookieName, cookieValue;
  std::vector<BodyField> fields;
  fields.push_back({"subdomain", nullptr, &subdomain});
  fields.push_back({"auth_cookie_name", nullptr, &cookieName});
  fields.push_back({"auth_cookie_value", nullptr, &cookieValue});
  if (auto bound = co_await bindBody(req, std::move(fields)); !bound) {
    plainText(res, 400, bound.error().text());
    co_return;
  }
  answerOutcome(res, co_await core::RunBlocking([&] {
    return instance.services.load()->stopService(subdomain, cookieName, cookieValue);
  }));
}

asio::awaitable<void> handleServices(Instance& instance, Request&, Response& res) {
  // Called directly and not through RunBlocking, so a slow getServices would hold up the executor.
  jsonBody(res, instance.services.load()->getServices());
  co_return;
}

// A route handler over the daemon's state.
template <auto handle>
http_server::Handler bind(Instance& instance) {
  // The handler is a template argument, so only the instance is captured. This lambda is no
  // coroutine itself: it passes on the handler's awaitable, which does not refer back to the
  // closure.
  return [&instance](Request& req, Response& res) { return handle(instance, req, res); };
}

}  // namespace

http_server::Handler newApi(Instance& instance, std::string serviceDomain) {
  http_server::Router router;
  // Installed ahead of the host check so that refusals carry "Connection: close" as well.
  router.Use(closeConn);
  http_server::HostOriginOptions hostRule;
  hostRule.serviceDomain = std::move(serviceDomain);
  router.Use(http_server::HostOriginCheck(std::move(hostRule)));
  router.Any(kPingPath, handlePing);
  router.Handle("GET", "/runtime", bind<handleRuntime>(instance));
  router.Handle("POST", "/logging/:start", bind<handleLogging>(instance));
  router.Handle("POST", "/start", bind<handleStart>(instance));
  router.Handle("POST", "/stop", bind<handleStop>(instance));
  router.Handle("GET", "/services", bind<handleServices>(instance));
  // Must come before Build(), as these routes go into the same router and share its wrappers.
  addLocalRoutes(router, instance);
  return router.Build();
}

}  // namespace service
