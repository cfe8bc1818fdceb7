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
  // redirected to the matching path.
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
