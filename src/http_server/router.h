// Router: sends each request to the handler registered for its method and path pattern, and
// answers by itself what no route covers (redirects, 405, OPTIONS, 404).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http_server/handler.h"

namespace http_server {

namespace detail {
struct RouteNode;
}

struct RouterOptions {
  // A path that matches a route only with a trailing slash added or removed is redirected there.
  bool redirectTrailingSlash = true;
  // A path that matches only once cleaned ("." "..", repeated "/") or compared without case is
  // redirected to the matching path (see below for paths with "." or ".." segments).
  bool redirectFixedPath = true;
  // A path that has routes for other methods only answers 405 with "Allow".
  bool handleMethodNotAllowed = true;
  // OPTIONS on a path without its own OPTIONS route answers 200 with "Allow".
  bool handleOptions = true;
};

// Patterns are "/"-separated segments, each one of:
//   text         matched exactly (a static segment wins over parameters at the same place)
//   :name        any one non-empty segment, kept as user value name
//   {name}       the same
//   {name:re}    one segment fully matching the regular expression re, RE2 syntax
//                ("{id:[0-9]+}")
//   {name:*}     the rest of the path, slashes included, possibly empty; last segment only
// HEAD is served by the GET route where there is no HEAD route. Redirects answer 301 to GET and
// 308 to other methods and keep the query.
//
// Paths are normalised here, in the router, and nowhere before it: the server hands on the target's
// path decoded once (Request::Path), and the router matches that. A path with a "." or ".."
// segment matches no route, whatever the route: it is redirected to its cleaned form
// (core::CleanPath, trailing slash kept) when that has a route and redirectFixedPath is on, and
// otherwise not found. The rule applies to the decoded path, so "%2e%2e" is "..", while "%252e"
// decodes to the literal text "%2e" and is an ordinary segment. The reason: handlers join
// parameters, above all a catch-all, onto folders and URLs; no parameter ever holds a "." or ".."
// segment, so "/api/resources/../../x" can never hand "../../x" to a handler. Empty segments
// ("//") are not refused; code that maps a parameter to a file still cleans it.
//
// Registration (Handle, Any, Use, SetNotFound) happens before Build and is not thread-safe; an
// invalid pattern or a second route for the same method and pattern is a programming fault
// (std::invalid_argument). The handler Build returns is independent of the Router, immutable and
// safe to run concurrently.
class Router {
 public:
  explicit Router(RouterOptions options = {});
  ~Router();
  Router(Router&&) noexcept;
  Router& operator=(Router&&) noexcept;

  void Handle(std::string_view method, std::string_view pattern, Handler handler);
  // The route for every method.
  void Any(std::string_view pattern, Handler handler);
  // Wraps every route and the router's own answers; the first added runs outermost.
  void Use(Middleware middleware);
  // Answers paths that match nothing; default: 404, text/plain, body "404 page not found".
  void SetNotFound(Handler handler);

  // The request handler over the routes registered so far.
  Handler Build() const;

 private:
  RouterOptions options_;
  std::unique_ptr<detail::RouteNode> root_;
  std::vector<Middleware> middlewares_;
  Handler notFound_;
};

}  // namespace http_server
