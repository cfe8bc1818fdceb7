#include "filemanager/pipeline.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <charconv>
#include <chrono>
#include <exception>
#include <utility>

#include "core/file_util.h"
#include "core/log.h"
#include "core/stack_trace.h"
#include "filemanager/http_path.h"
#include "filemanager/http_peer_auth.h"
#include "filemanager/token.h"
#include "http_server/path.h"
#include "http_utils/reply.h"

namespace filemanager {
namespace {

using core::Log;
using http_server::Request;
using http_server::Response;

// What `handle` and `tackle` share after their own checks: a fresh `data`, the handler, its
// answer written and logged. Exceptions are caught and logged with the stack; the response stays
// as far as it had been written.
asio::awaitable<void> runHandler(const handleFunc& h, const HandlerEnv& env, Request& req,
                                 Response& res) {
  try {
    auto settings = env.store->Settings->Get();
    if (!settings) {
      Log().Error("ERROR: couldn't get settings", {{"error", settings.error()}});
      co_return;
    }
    data d;
    d.Runner.emplace(*settings, env.servePath);
    d.settings = std::move(*settings);
    d.store = env.store;
    d.service = env.service->Load();
    d.record = env.service;
    d.callback = env.callback;
    d.platform = env.platform;
    d.machineCode = env.machineCode;
    d.servePath = env.servePath;
    d.installDir = env.installDir;
    d.requireLogin = env.requireLogin;

    Answer a = co_await h(req, res, d);
    if (a.status != 0) {
      std::string body = a.err ? a.err->text()
                               : std::to_string(a.status) + " " +
                                     std::string(http_server::StatusText(a.status));
      http_utils::Error(res, body, a.status);
    }
    if (a.status > 399 || a.err) {
      std::string msg = req.Path() + ": " + std::to_string(a.status) + " " + req.RemoteAddr() +
                        " " + (a.err ? a.err->text() : std::string("<nil>"));
      if (a.err) {
        Log().Error(msg, {{"error", *a.err}});
      } else {
        Log().Error(msg);
      }
    }
  } catch (const std::exception& e) {
    Log().Error(std::string("handler recover with panic: ") + e.what() +
                " stack: " + core::StackTrace());
  }
}

// The credentials of a "/p2p/api" request: Basic, else the query arguments.
std::pair<std::string, std::string> peerCredentials(const Request& req) {
  auto basic = http_utils::BasicAuth(req);
  // User and password fall back separately, so a Basic user with an empty password takes the
  // password from the query.
  std::string user = basic.user.empty() ? req.Query("username") : basic.user;
  std::string password = basic.password.empty() ? req.Query("password") : basic.password;
  return {std::move(user), std::move(password)};
}

http_server::Handler requestWrapper(handleFunc h, std::shared_ptr<const HandlerEnv> env,
                                    bool peerCheck) {
  return [h = std::move(h), env = std::move(env), peerCheck](
             Request& req, Response& res) -> asio::awaitable<void> {
    if (peerCheck) {
      try {
        if (auto s = env->store->Settings->Get(); !s) {
          Log().Error("ERROR: couldn't get file manager settings", {{"error", s.error()}});
          co_return;
        }
        auto fennox = env->store->Fennox->Current();
        if (!fennox) {
          Log().Error("ERROR: couldn't get fennox settings", {{"error", fennox.error()}});
          co_return;
        }
        auto [user, password] = peerCredentials(req);
        if (!peerAllowed(**fennox, req.Path(), user, password, std::chrono::system_clock::now())) {
          co_return;
        }
      } catch (const std::exception& e) {
        Log().Error(std::string("handler recover with panic: ") + e.what() +
                    " stack: " + core::StackTrace());
        co_return;
      }
    }
    co_await runHandler(h, *env, req, res);
  };
}

}  // namespace

asio::awaitable<core::Result<void>> data::RunHook(HookAction action, std::string event,
                                                  std::string path, std::string destination) {
  // actor() refers into this record, so the record must live until the hook completes; runHandler
  // keeps it in its own coroutine frame while it awaits the handler.
  auto run = Runner->RunHook(std::move(action), std::move(event), std::move(path),
                             std::move(destination), actor());
  co_return co_await std::move(run);
}

Answer renderJSON(Response& res, const boost::json::value& value) {
  res.Header().Set("Content-Type", "application/json; charset=utf-8");
  res.SetBody(boost::json::serialize(value));
  // Status 0 keeps runHandler from writing over the body just set.
  return answer(0);
}

asio::awaitable<core::Result<std::string>> readSmallBody(Request& req) {
  auto body = co_await core::ReadAll(req.Body(), kSmallBodyLimit);
  // kInvalid from ReadAll is taken to mean the limit of 1,048,576 bytes was passed and gets its
  // own text; other read errors go through unchanged.
  if (!body && body.error().IsKind(core::ErrorKind::kInvalid)) {
    co_return core::Fail(core::ErrorKind::kInvalid, "http: request body too large");
  }
  co_return body;
}

core::Result<boost::json::value> parseJSON(std::string_view text) {
  // Text of blanks only is treated like an empty one, before the parser can give its own message.
  if (core::TrimSpace(text).empty()) {
    return core::Fail(core::ErrorKind::kInvalid, "unexpected end of JSON input");
  }
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(text, ec);
  if (ec) return core::Fail(core::ErrorKind::kInvalid, "invalid JSON: " + ec.message());
  return v;
}

asio::awaitable<core::Result<boost::json::object>> decodeJSONObject(Request& req) {
  auto body = co_await readSmallBody(req);
  if (!body) co_return std::unexpected(body.error());
  auto v = parseJSON(*body);
  if (!v) co_return std::unexpected(v.error());
  if (!v->is_object()) {
    co_return std::unexpected(core::JsonTypeError(*v, "Go value of type object"));
  }
  co_return std::move(v->as_object());
}

core::Result<std::string> textMember(const boost::json::object& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end() || it->value().is_null()) return std::string();
  if (!it->value().is_string()) {
    return std::unexpected(core::JsonTypeError(it->value(), "field " + std::string(key) + " of type string"));
  }
  return std::string(it->value().as_string());
}

core::Result<std::uint64_t> getUserID(const Request& req) {
  std::string_view text = req.UserValue("id");
  std::uint64_t id = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
  // The end check rejects trailing characters such as "12a", and from_chars takes no sign or
  // leading blank. A number that is too large but all digits is read to its end, so it passes here
  // and meets the range check below.
  if (text.empty() || ec == std::errc::invalid_argument || end != text.data() + text.size()) {
    return core::Fail(core::ErrorKind::kInvalid,
                      "strconv.ParseUint: parsing \"" + std::string(text) + "\": invalid syntax");
  }
  if (ec == std::errc::result_out_of_range) {
    return core::Fail(core::ErrorKind::kInvalid, "strconv.ParseUint: parsing \"" +
                                                     std::string(text) +
                                                     "\": value out of range");
  }
  return id;
}

handleFunc withUser(handleFunc h) {
  return [h = std::move(h)](Request& req, Response& res, data& d) -> asio::awaitable<Answer> {
    UserKey key{std::uint64_t{1}};
    if (d.requireLogin) {
      auto id = tokenUserId(requestToken(req), d.settings.Key, std::chrono::system_clock::now());
      if (!id) co_return answer(401);
      key = *id;
    }
    auto user = d.store->Users->Get(d.servePath, key);
    if (!user) {
      Log().Error("get user from store error", {{"error", user.error()}});
      co_return answer(500, user.error());
    }
    d.user = std::move(*user);
    co_return co_await h(req, res, d);
  };
}

http_server::Handler withLogin(http_server::Handler next, std::shared_ptr<const HandlerEnv> env) {
  if (!env->requireLogin) return next;
  return [next = std::move(next), env = std::move(env)](Request& req,
                                                        Response& res) -> asio::awaitable<void> {
    std::string path = core::CleanPath("/" + req.Path());
    bool api = path == "/api" || path.starts_with("/api/");
    bool ownPassword = path == "/api/login" || path.starts_with("/api/public/");
    if (api && !ownPassword) {
      auto settings = env->store->Settings->Get();
      if (!settings || !tokenUserId(requestToken(req), settings->Key,
                                    std::chrono::system_clock::now())) {
        http_utils::Error(res, "401 Unauthorized", 401);
        co_return;
      }
    }
    co_await next(req, res);
  };
}

handleFunc withAdmin(handleFunc h) {
  return withUser([h = std::move(h)](Request& req, Response& res,
                                     data& d) -> asio::awaitable<Answer> {
    // Runs inside withUser's wrapper, so d.user is set by now and actor() may be dereferenced.
    if (!d.actor().Perm.Admin) co_return answer(403);
    co_return co_await h(req, res, d);
  });
}

handleFunc withPermShare(handleFunc h) {
  return withUser([h = std::move(h)](Request& req, Response& res,
                                     data& d) -> asio::awaitable<Answer> {
    if (!d.actor().Perm.Share) co_return answer(403);
    co_return co_await h(req, res, d);
  });
}

handleFunc withSelfOrAdmin(handleFunc h) {
  return withUser([h = std::move(h)](Request& req, Response& res,
                                     data& d) -> asio::awaitable<Answer> {
    auto id = getUserID(req);
    if (!id) co_return answer(500, id.error());
    // The acting user passes for its own id, and an admin for any id. With ID 1 and no Admin, a
    // request for id 2 gets 403.
    if (*id != d.actor().ID && !d.actor().Perm.Admin) co_return answer(403);
    d.raw = *id;
    co_return co_await h(req, res, d);
  });
}

http_server::Handler handle(handleFunc h, std::string prefix,
                            std::shared_ptr<const HandlerEnv> env) {
  // Prefix removal is the outer layer, so the handler and the log line both see the path without
  // the prefix.
  return stripPrefixWithRedirect404(std::move(prefix),
                                    requestWrapper(std::move(h), std::move(env), false));
}

http_server::Handler withProductSettings(handleFunc h, std::string prefix,
                                         std::shared_ptr<const HandlerEnv> env) {
  auto next = handle(std::move(h), std::move(prefix), env);
  return [next = std::move(next), env = std::move(env)](
             Request& req, Response& res) -> asio::awaitable<void> {
    if (auto fennox = env->store->Fennox->Current(); !fennox) {
      http_utils::Error(res, "read local setting file error: " + fennox.error().text(), 500);
      co_return;
    }
    co_await next(req, res);
  };
}

http_server::Handler tackle(handleFunc h, std::string prefix,
                            std::shared_ptr<const HandlerEnv> env) {
  // The true turns on the credential check, which runs after the prefix is removed and before any
  // handler code.
  return stripPrefixWithRedirect404(std::move(prefix),
                                    requestWrapper(std::move(h), std::move(env), true));
}

}  // namespace filemanager
