// The request pipeline of the file service: the per-request `data` record, the form of every
// handler, the wrappers that load the acting user and check its permissions, and the request
// wrapper that turns a handler's (status, error) into a response and a log line.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json_record.h"
#include "fennox_utils/records.h"
#include "fennox_utils/service.h"
#include "filemanager/callback.h"
#include "filemanager/files.h"
#include "filemanager/hooks.h"
#include "filemanager/records.h"
#include "filemanager/storage.h"
#include "http_server/handler.h"

namespace filemanager {

namespace asio = boost::asio;

// What every request of one file service shares; fixed once the handler is built.
struct HandlerEnv {
  std::shared_ptr<fennox_utils::SharedService> service;
  Callback* callback = nullptr;
  fennox_utils::Platform* platform = nullptr;
  Storage* store = nullptr;
  std::string machineCode;
  std::string servePath;  // absolute path of the served folder
  std::string installDir;  // holds the front-end in "frontend/dist"
  // The API wants a session token from a login with a password (withLogin); the token's user
  // acts, not the first administrator.
  bool requireLogin = false;
};

// An action run between the before- and after-commands of a hook event.
using HookAction = Runner::Action;

// One per request.
struct data {
  std::optional<filemanager::Runner> Runner;  // the command hooks of settings
  Settings settings;  // read fresh for this request
  Storage* store = nullptr;
  std::optional<User> user;  // the acting user, set by withUser
  std::uint64_t raw = 0;     // the route's user id, set by withSelfOrAdmin
  // A public share link and its item in the owner's view, set by withHashFile.
  std::optional<Link> link;
  std::optional<FileInfo> shared;
  std::shared_ptr<const fennox_utils::Service> service;
  // The record service is read from; serviceGetHandler replaces it whole for everyone.
  std::shared_ptr<fennox_utils::SharedService> record;
  Callback* callback = nullptr;
  fennox_utils::Platform* platform = nullptr;
  std::string machineCode;
  std::string servePath;
  std::string installDir;
  bool requireLogin = false;  // HandlerEnv::requireLogin

  // Whether the acting user may see path: a last element on the skip-file table never; else the
  // user's rules, then the global rules, the first matching rule deciding; else allowed.
  bool Check(std::string_view path) const;
  // The hooks of event around action for the acting user (Runner::RunHook). REQUIRES: withUser
  // ran.
  asio::awaitable<core::Result<void>> RunHook(HookAction action, std::string event,
                                              std::string path, std::string destination);
  // The acting user. REQUIRES: withUser ran.
  const User& actor() const { return *user; }
};

// A handler's answer: status 0 means the handler wrote the response itself; an error is logged
// and, with a non-zero status, becomes the body.
struct Answer {
  int status = 0;
  std::optional<core::Error> err;
};
inline Answer answer(int status) { return {status, std::nullopt}; }
inline Answer answer(int status, core::Error err) { return {status, std::move(err)}; }

using handleFunc =
    std::function<asio::awaitable<Answer>(http_server::Request&, http_server::Response&, data&)>;

using http_server::errToStatus;
inline Answer errAnswer(const core::Result<void>& r) {
  return r ? answer(200) : answer(errToStatus(r.error()), r.error());
}

// Writes value as the JSON body ("application/json; charset=utf-8"); answers (0, none).
Answer renderJSON(http_server::Response& res, const boost::json::value& value);

// The body of a request to a route that takes a small JSON document: at most kSmallBodyLimit
// bytes (more is kInvalid "http: request body too large"), read whole.
inline constexpr std::size_t kSmallBodyLimit = 1 << 20;
asio::awaitable<core::Result<std::string>> readSmallBody(http_server::Request& req);
// JSON text to a value; an empty or malformed text is kInvalid with the decoder's reason
// ("unexpected end of JSON input" for an empty one).
core::Result<boost::json::value> parseJSON(std::string_view text);
// readSmallBody, then parseJSON, and the value must be an object (else kInvalid
// "json: cannot unmarshal ... into Go value").
asio::awaitable<core::Result<boost::json::object>> decodeJSONObject(http_server::Request& req);
// decodeJSONObject, then the object as the record R (lenient: unknown keys ignored, missing ones
// left zero; a member of the wrong type is kInvalid "json: cannot unmarshal ...").
template <core::JsonRecord R>
asio::awaitable<core::Result<R>> decodeRecord(http_server::Request& req) {
  auto body = co_await decodeJSONObject(req);
  if (!body) co_return std::unexpected(body.error());
  co_return core::RecordFromJson<R>(*body, "Go value");
}
// A text member of a decoded body: "" when absent or null; another type is kInvalid
// "json: cannot unmarshal <kind> into field <key> of type string".
core::Result<std::string> textMember(const boost::json::object& o, std::string_view key);

// The user id in the route parameter "id" (a decimal unsigned integer).
core::Result<std::uint64_t> getUserID(const http_server::Request& req);

// Wrappers around handlers (innermost first in a route's list). withUser loads user 1, or, when
// the service requires a login, the user of the request's session token (requestToken; 401
// without a valid one).
handleFunc withUser(handleFunc h);
handleFunc withAdmin(handleFunc h);
handleFunc withPermShare(handleFunc h);
handleFunc withSelfOrAdmin(handleFunc h);
// Resolves the share link named by the path (its hash, or the hash followed by "/" and a name):
// the owner becomes the acting user and the shared item is described in the owner's view.
handleFunc withHashFile(handleFunc h);

// Server handlers around a handleFunc: the prefix (removed from the path first,
// stripPrefixWithRedirect404) and the request wrapper.
http_server::Handler handle(handleFunc h, std::string prefix, std::shared_ptr<const HandlerEnv> env);
// handle, after the product settings record could be read (else 500 "read local setting file
// error: ...").
http_server::Handler withProductSettings(handleFunc h, std::string prefix,
                                         std::shared_ptr<const HandlerEnv> env);
// With env->requireLogin: answers 401 "401 Unauthorized" to a request for the API ("/api" and
// below, except the login and the public share links, which check a password of their own)
// without a valid session token (tokenUserId with the settings' key). Otherwise passes it on.
http_server::Handler withLogin(http_server::Handler next, std::shared_ptr<const HandlerEnv> env);

// handle for the "/p2p/api" routes: the request runs only with the peer WebDAV credentials or
// share credentials covering its path (as Basic credentials or the query arguments "username"
// and "password"); otherwise it ends with an empty 200.
http_server::Handler tackle(handleFunc h, std::string prefix, std::shared_ptr<const HandlerEnv> env);

}  // namespace filemanager
