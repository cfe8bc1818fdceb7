/*
 * Keeps routes in a tree with one level per path segment and turns it into a request handler.
 * Handle parses a pattern into segment specs and walks or extends the tree with childFor; Build
 * then clones the tree into an immutable Table, wrapping the handlers in the middlewares. For a
 * request, dispatch looks up a node with find, which backtracks through walk, and runs its handler
 * with the captured parameters set on the request. When no node accepts, ownAnswer tries
 * redirects, then OPTIONS or 405, then the not-found handler. Routes, middlewares and options
 * changed after Build do not reach a handler already built.
 */
#include "http_server/router.h"

#include <boost/container/small_vector.hpp>
#include <re2/re2.h>

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "core/file_util.h"
#include "http_server/path.h"

namespace http_server {

namespace detail {

// One segment position of the route tree. Children are tried static first, then parameters
// (regular-expression ones before plain ones, each in registration order), then the catch-all.
struct RouteNode {
  enum class Kind { kStatic, kParam, kRegex, kCatchAll };

  Kind kind = Kind::kStatic;
  std::string text;  // the static text, or the parameter name
  // Compared as text by childFor to recognise a parameter registered before, since compiled
  // expressions are not compared.
  std::string regexSource;
  // Shared, so the trees that clone makes reuse the compiled expression instead of compiling it
  // again.
  std::shared_ptr<const re2::RE2> regex;

  std::vector<std::unique_ptr<RouteNode>> statics;
  // childFor keeps regular-expression nodes ahead of plain ones here; walk relies on that order
  // and does not sort.
  std::vector<std::unique_ptr<RouteNode>> params;
  std::unique_ptr<RouteNode> catchAll;

  std::vector<std::pair<std::string, Handler>> handlers;  // by method
  // An empty function means there is no any-method route. Nodes that only lead to longer patterns
  // have neither this nor an entry in handlers, so they accept nothing.
  Handler any;

  // The handler for method: its own, GET's for HEAD, else the any-method one. Null when none.
  const Handler* HandlerFor(std::string_view method) const {
    for (const auto& [m, h] : handlers) {
      if (m == method) return &h;
    }
    // GET's handler comes before the any-method one, so with both GET and any registered, HEAD
    // gets the same handler as GET.
    if (method == "HEAD") {
      for (const auto& [m, h] : handlers) {
        if (m == "GET") return &h;
      }
    }
    return any ? &any : nullptr;
  }
};

}  // namespace detail

namespace {

using detail::RouteNode;
using Kind = RouteNode::Kind;
using Params = boost::container::small_vector<std::pair<std::string_view, std::string_view>, 4>;

struct SegmentSpec {
  Kind kind;
  std::string text;
  std::string regexSource;
};

[[noreturn]] void badPattern(std::string_view pattern, std::string_view why) {
  throw std::invalid_argument("route pattern \"" + std::string(pattern) + "\": " +
                              std::string(why));
}

// Splits a pattern into one spec per segment, throwing on the first fault. An empty segment is a
// static one with empty text, which is how a trailing slash becomes significant: "/a" gives "a",
// "/a/" gives "a" and "", and "/" alone gives just "".
std::vector<SegmentSpec> parsePattern(std::string_view pattern) {
  if (pattern.empty() || pattern.front() != '/') badPattern(pattern, "must begin with \"/\"");
  std::vector<SegmentSpec> specs;
  std::size_t i = 1;
  for (;;) {
    // A segment ends at a "/" outside braces, so a regular expression may hold "/".
    std::size_t end = i;
    // Depth is counted rather than flagged because an expression may hold braces itself: in
    // "{id:[0-9]{2}}" it reaches 2, and only the last brace brings it back to 0.
    int depth = 0;
    while (end < pattern.size() && (pattern[end] != '/' || depth > 0)) {
      if (pattern[end] == '{') ++depth;
      if (pattern[end] == '}') --depth;
      ++end;
    }
    std::string_view seg = pattern.substr(i, end - i);
    // Checked when a further segment turns up, so even a trailing slash is refused: "/{p:*}/" has
    // an empty segment after the catch-all.
    if (!specs.empty() && specs.back().kind == Kind::kCatchAll) {
      badPattern(pattern, "a catch-all parameter must be last");
    }
    if (!seg.empty() && seg.front() == ':') {
      if (seg.size() == 1) badPattern(pattern, "parameter without a name");
      specs.push_back({Kind::kParam, std::string(seg.substr(1)), {}});
    } else if (!seg.empty() && seg.front() == '{') {
      // A lone "{" fails here as well, so the segment has at least two characters and the size() -
      // 2 below cannot wrap around.
      if (seg.back() != '}') badPattern(pattern, "unclosed \"{\"");
      std::string_view inner = seg.substr(1, seg.size() - 2);
      // The first colon separates name from expression, so the expression may contain more:
      // "{t:[0-9]+:[0-9]+}" is named t and matches "10:30".
      std::size_t colon = inner.find(':');
      std::string name(inner.substr(0, colon));
      if (name.empty()) badPattern(pattern, "parameter without a name");
      if (colon == std::string_view::npos) {
        specs.push_back({Kind::kParam, name, {}});
      } else if (inner.substr(colon + 1) == "*") {
        specs.push_back({Kind::kCatchAll, name, {}});
      } else {
        specs.push_back({Kind::kRegex, name, std::string(inner.substr(colon + 1))});
      }
    } else {
      // Text such as "v{id}" is rejected instead of being matched literally. A colon inside a
      // segment is ordinary text, as only a leading one marks a parameter.
      if (seg.find_first_of("{}") != std::string_view::npos) {
        badPattern(pattern, "a parameter must fill its whole segment");
      }
      specs.push_back({Kind::kStatic, std::string(seg), {}});
    }
    if (end >= pattern.size()) break;
    i = end + 1;
  }
  return specs;
}

// Returns the child of node that stands for spec, creating it if needed, so patterns with a common
// beginning share nodes. The nodes are held by pointer, so the returned reference survives later
// growth of the vectors.
RouteNode& childFor(RouteNode& node, const SegmentSpec& spec, std::string_view pattern) {
  auto make = [&] {
    auto child = std::make_unique<RouteNode>();
    child->kind = spec.kind;
    child->text = spec.text;
    child->regexSource = spec.regexSource;
    if (spec.kind == Kind::kRegex) {
      // RE2 matches in time linear in the segment and without recursion, whatever a request
      // sends.
      auto regex = std::make_shared<const re2::RE2>(spec.regexSource, re2::RE2::Quiet);
      // The expression is checked before the node is inserted, so a bad one never enters the tree.
      if (!regex->ok()) badPattern(pattern, "bad regular expression: " + regex->error());
      child->regex = std::move(regex);
    }
    return child;
  };
  switch (spec.kind) {
    case Kind::kStatic: {
      for (auto& c : node.statics) {
        if (c->text == spec.text) return *c;
      }
      node.statics.push_back(make());
      return *node.statics.back();
    }
    case Kind::kParam:
    case Kind::kRegex: {
      for (auto& c : node.params) {
        // Name and expression both have to agree. "/:a" and "/:b" therefore become two nodes, and
        // the one registered first is tried first.
        if (c->kind == spec.kind && c->text == spec.text && c->regexSource == spec.regexSource) {
          return *c;
        }
      }
      auto child = make();
      // Constrained parameters are tried before plain ones.
      auto at = node.params.end();
      // The new node goes in front of the first plain parameter, after the existing expressions:
      // with {a:x} and :b present, adding {c:y} gives {a:x}, {c:y}, :b.
      if (spec.kind == Kind::kRegex) {
        at = std::find_if(node.params.begin(), node.params.end(),
                          [](const auto& c) { return c->kind == Kind::kParam; });
      }
      return **node.params.insert(at, std::move(child));
    }
    case Kind::kCatchAll: {
      if (node.catchAll) {
        // A node has room for one catch-all, so a second name could not be honoured; the same name
        // returns the existing node, where other methods can be added.
        if (node.catchAll->text != spec.text) {
          badPattern(pattern, "conflicts with catch-all parameter \"" + node.catchAll->text + "\"");
        }
        return *node.catchAll;
      }
      node.catchAll = make();
      return *node.catchAll;
    }
  }
  badPattern(pattern, "unknown segment");
}

// Finds the node of the first route (by precedence) matching path[pos...] below node that accept
// takes. params and fixed (the matched path rebuilt with the routes' own spelling) are filled
// along the way when given. fold compares static segments without case.
template <typename Accept>
const RouteNode* walk(const RouteNode& node, std::string_view path, std::size_t pos, bool fold,
                      Params* params, std::string* fixed, Accept& accept) {
  // pos is the start of the current segment. For "/a/b" it is 1, giving "a", then 3, giving "b" as
  // the last one. For "/a/" the second segment is empty with pos equal to the size, which substr
  // still allows.
  std::size_t slash = path.find('/', pos);
  bool last = slash == std::string_view::npos;
  std::string_view seg = path.substr(pos, (last ? path.size() : slash) - pos);

  // Tries one child, and on failure restores fixed to its earlier length so that the next sibling
  // starts clean. A child that matches the text but leads nowhere does not end the search: with
  // "/a/c" and "/:x/b" registered, "/a/b" fails below "a" and then succeeds below ":x".
  auto descend = [&](const RouteNode& child, std::string_view spelling) -> const RouteNode* {
    std::size_t mark = fixed != nullptr ? fixed->size() : 0;
    if (fixed != nullptr) {
      fixed->push_back('/');
      fixed->append(spelling);
    }
    const RouteNode* found = last ? (accept(child) ? &child : nullptr)
                                  : walk(child, path, slash + 1, fold, params, fixed, accept);
    if (found == nullptr && fixed != nullptr) fixed->resize(mark);
    return found;
  };

  for (const auto& child : node.statics) {
    if (fold ? !core::EqualFold(child->text, seg) : child->text != seg) continue;
    if (const RouteNode* found = descend(*child, child->text)) return found;
  }
  // Parameters need a non-empty segment, so "/users/" does not match "/users/:id"; an empty
  // segment can still match an empty static one or a catch-all.
  if (!seg.empty()) {
    for (const auto& child : node.params) {
      if (child->regex && !re2::RE2::FullMatch(seg, *child->regex)) continue;
      // The entry is pushed before descending and popped on failure, so params ends up holding
      // just the parameters of the route found. The views point into the node's text and into
      // path, and both must outlive params.
      if (params != nullptr) params->emplace_back(child->text, seg);
      if (const RouteNode* found = descend(*child, seg)) return found;
      if (params != nullptr) params->pop_back();
    }
  }
  // The rest begins after the slash: under "/files/{p:*}", "/files/b/c" gives "b/c" and "/files/"
  // gives "". Plain "/files" ends at the node above and does not get here.
  if (node.catchAll && accept(*node.catchAll)) {
    std::string_view rest = path.substr(pos);
    if (params != nullptr) params->emplace_back(node.catchAll->text, rest);
    if (fixed != nullptr) {
      fixed->push_back('/');
      fixed->append(rest);
    }
    return node.catchAll.get();
  }
  return nullptr;
}

// Whether path has a "." or ".." segment, which no route matches (see router.h).
bool hasDotSegment(std::string_view path) {
  // After "/." one more dot is dropped, and what follows must be the end or a slash. "/a/.."
  // leaves nothing and counts; "/.git" leaves "git" and "/..." leaves ".", so neither does.
  for (std::size_t at = path.find("/."); at != std::string_view::npos; at = path.find("/.", at + 1)) {
    std::string_view rest = path.substr(at + 2);
    if (rest.starts_with('.')) rest.remove_prefix(1);
    if (rest.empty() || rest.front() == '/') return true;
  }
  return false;
}

// A path the routes may see: rooted and without dot segments.
bool routable(std::string_view path) {
  return !path.empty() && path.front() == '/' && !hasDotSegment(path);
}

// The method is part of the match, so a more precise route without it does not block a looser one:
// with GET "/users/me" and POST "/users/:id", POST "/users/me" reaches the second. Callers may
// take a non-null result to have a handler for method.
const RouteNode* find(const RouteNode& root, std::string_view path, std::string_view method,
                      bool fold, Params* params, std::string* fixed) {
  if (!routable(path)) return nullptr;
  auto accept = [method](const RouteNode& n) { return n.HandlerFor(method) != nullptr; };
  return walk(root, path, 1, fold, params, fixed, accept);
}

// Any-method handlers have no method name to add, so they contribute nothing to the list.
void collectMethods(const RouteNode& node, std::vector<std::string>& out) {
  for (const auto& [m, h] : node.handlers) out.push_back(m);
  for (const auto& c : node.statics) collectMethods(*c, out);
  for (const auto& c : node.params) collectMethods(*c, out);
  if (node.catchAll) collectMethods(*node.catchAll, out);
}

// Copies the subtree in order, since the order of children is their precedence, and passes a copy
// of each handler through wrap, leaving the source tree unwrapped.
std::unique_ptr<RouteNode> clone(const RouteNode& node, const std::function<Handler(Handler)>& wrap) {
  auto copy = std::make_unique<RouteNode>();
  copy->kind = node.kind;
  copy->text = node.text;
  copy->regexSource = node.regexSource;
  copy->regex = node.regex;
  for (const auto& c : node.statics) copy->statics.push_back(clone(*c, wrap));
  for (const auto& c : node.params) copy->params.push_back(clone(*c, wrap));
  if (node.catchAll) copy->catchAll = clone(*node.catchAll, wrap);
  for (const auto& [m, h] : node.handlers) copy->handlers.emplace_back(m, wrap(h));
  // An empty handler must stay empty: wrapping it would yield a callable one, and the node would
  // then accept every method.
  if (node.any) copy->any = wrap(node.any);
  return copy;
}

// What a built handler needs at run time. ownAnswer refers back to this same object by raw
// pointer, so the table must stay alive, at a fixed address, while that handler runs.
struct Table {
  RouterOptions options;
  std::unique_ptr<RouteNode> root;
  Handler notFound;   // runs inside ownAnswer, so it is not wrapped again
  Handler ownAnswer;  // the router's own answers, wrapped in the middlewares
};

// The methods the routes matching path accept, as the "Allow" value; "" when no route matches.
std::string allowed(const Table& t, std::string_view path) {
  std::vector<std::string> methods;
  // "*" is the target of an OPTIONS request about the server as a whole, so the methods of the
  // entire tree are gathered.
  if (path == "*") {
    collectMethods(*t.root, methods);
  } else if (routable(path)) {
    auto accept = [&methods](const RouteNode& n) {
      for (const auto& [m, h] : n.handlers) methods.push_back(m);
      return false;  // keep walking: every matching route counts
    };
    walk(*t.root, path, 1, false, nullptr, nullptr, accept);
  }
  // Tested before HEAD and OPTIONS are added, or a path without routes would seem to accept
  // OPTIONS and miss its 404.
  if (methods.empty()) return {};
  // This may add a name that is already there; sorting and unique remove it below. A single GET
  // route gives "GET, HEAD, OPTIONS" when handleOptions is on.
  if (std::find(methods.begin(), methods.end(), "GET") != methods.end()) methods.push_back("HEAD");
  if (t.options.handleOptions) methods.push_back("OPTIONS");
  std::sort(methods.begin(), methods.end());
  methods.erase(std::unique(methods.begin(), methods.end()), methods.end());
  std::string allow;
  for (const auto& m : methods) {
    if (!allow.empty()) allow += ", ";
    allow += m;
  }
  return allow;
}

// Covers both quote characters because the result is placed inside a quoted href attribute.
std::string htmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

void redirect(Request& req, Response& resp, std::string_view path, int status) {
  // path is in decoded form and has to be escaped again for the header, while the query is still
  // raw and is appended as received.
  std::string location = PathEscape(path);
  if (!req.RawQuery().empty()) {
    location += '?';
    location += req.RawQuery();
  }
  if (req.Method() == "GET" || req.Method() == "HEAD") {
    resp.Header().Set("Content-Type", "text/html; charset=utf-8");
    resp.SetBody("<a href=\"" + htmlEscape(location) + "\">" + std::string(StatusText(status)) +
                 "</a>.\n\n");
  }
  resp.Header().Set("Location", location);
  resp.SetStatus(status);
}

void plainText(Response& resp, int status, std::string body) {
  resp.Header().Set("Content-Type", "text/plain; charset=utf-8");
  // Tells browsers to take the body as plain text rather than guess a type from its contents.
  resp.Header().Set("X-Content-Type-Options", "nosniff");
  resp.SetStatus(status);
  resp.SetBody(std::move(body));
}

asio::awaitable<void> defaultNotFound(Request&, Response& resp) {
  plainText(resp, 404, "404 page not found");
  co_return;
}

// What the router answers itself when no route takes the request.
asio::awaitable<void> ownAnswer(const Table& t, Request& req, Response& resp) {
  const std::string& path = req.Path();
  const std::string& method = req.Method();
  bool rooted = !path.empty() && path.front() == '/';
  // "/" is left out because removing its slash would leave an empty path.
  if (rooted && method != "CONNECT" && path != "/") {
    // Clients may turn a 301 into a GET; 308 obliges them to repeat the method and body, which
    // matters for a POST.
    int code = method == "GET" ? 301 : 308;
    if (t.options.redirectTrailingSlash) {
      std::string alt = path.back() == '/' ? path.substr(0, path.size() - 1) : path + "/";
      // The lookup uses the request's method, so the client is only sent to a path that has a
      // handler for it.
      if (find(*t.root, alt, method, false, nullptr, nullptr) != nullptr) {
        redirect(req, resp, alt, code);
        co_return;
      }
    }
    if (t.options.redirectFixedPath) {
      // Cleaned, but with its trailing slash, which routes tell apart.
      std::string cleaned = core::CleanPath(path);
      if (path.back() == '/' && cleaned != "/") cleaned.push_back('/');
      std::string fixed;
      // With fold on, fixed collects the routes' spelling for static segments and the request's
      // for parameters. With the route "/users/:id", "/x/../Users/Bob" is cleaned to "/Users/Bob"
      // and redirected to "/users/Bob".
      bool found = find(*t.root, cleaned, method, true, nullptr, &fixed) != nullptr;
      if (!found && t.options.redirectTrailingSlash && cleaned != "/") {
        std::string alt = cleaned.back() == '/' ? cleaned.substr(0, cleaned.size() - 1)
                                                : cleaned + "/";
        fixed.clear();
        found = find(*t.root, alt, method, true, nullptr, &fixed) != nullptr;
      }
      // Redirecting to the very path requested would send the client round in a loop.
      if (found && fixed != path) {
        redirect(req, resp, fixed, code);
        co_return;
      }
    }
  }
  // With handleOptions off, OPTIONS falls to the branch below and is treated like other methods,
  // so it can be answered 405.
  if (method == "OPTIONS" && t.options.handleOptions) {
    if (std::string allow = allowed(t, path); !allow.empty()) {
      resp.Header().Set("Allow", allow);
      resp.SetStatus(200);
      co_return;
    }
  } else if (t.options.handleMethodNotAllowed) {
    if (std::string allow = allowed(t, path); !allow.empty()) {
      resp.Header().Set("Allow", allow);
      plainText(resp, 405, std::string(StatusText(405)));
      co_return;
    }
  }
  co_await t.notFound(req, resp);
}

// Holds the table for as long as the request runs.
asio::awaitable<void> dispatch(std::shared_ptr<const Table> t, Request& req, Response& resp) {
  Params params;
  // params refers to text in the table and in the request's path, so both must remain in place
  // until the values are handed over below.
  const RouteNode* node = find(*t->root, req.Path(), req.Method(), false, &params, nullptr);
  if (node == nullptr) {
    co_await t->ownAnswer(req, resp);
    co_return;
  }
  for (const auto& [name, value] : params) req.SetUserValue(name, value);
  // HandlerFor cannot return null here, as find accepted this node for the same method.
  co_await (*node->HandlerFor(req.Method()))(req, resp);
}

}  // namespace

// The root stands for the place before the first segment. parsePattern yields at least one
// segment, so handlers are attached below the root, not to it.
Router::Router(RouterOptions options)
    : options_(options), root_(std::make_unique<RouteNode>()) {}
// Defined here, where RouteNode is complete; the header only declares it, and unique_ptr needs the
// full type to destroy the tree.
Router::~Router() = default;
Router::Router(Router&&) noexcept = default;
Router& Router::operator=(Router&&) noexcept = default;

// An empty method registers the any-method handler. Method names are compared exactly, so "get"
// and "GET" are different routes.
void Router::Handle(std::string_view method, std::string_view pattern, Handler handler) {
  if (!handler) throw std::invalid_argument("route \"" + std::string(pattern) + "\": no handler");
  RouteNode* node = root_.get();
  for (const auto& spec : parsePattern(pattern)) node = &childFor(*node, spec, pattern);
  if (method.empty()) {
    if (node->any) badPattern(pattern, "registered twice for any method");
    node->any = std::move(handler);
    return;
  }
  for (const auto& [m, h] : node->handlers) {
    if (m == method) badPattern(pattern, "registered twice for " + std::string(method));
  }
  node->handlers.emplace_back(std::string(method), std::move(handler));
}

void Router::Any(std::string_view pattern, Handler handler) {
  Handle({}, pattern, std::move(handler));
}

void Router::Use(Middleware middleware) { middlewares_.push_back(std::move(middleware)); }

// The last call wins, and an empty handler brings back the default, which Build chooses.
void Router::SetNotFound(Handler handler) { notFound_ = std::move(handler); }

Handler Router::Build() const {
  std::vector<Middleware> middlewares = middlewares_;
  std::function<Handler(Handler)> wrap = [&middlewares](Handler h) {
    // Wrapping runs backwards so that the first middleware ends up outermost: with A then B, h
    // becomes B(h) and then A(B(h)). It happens here, once per handler, not for each request.
    for (auto it = middlewares.rbegin(); it != middlewares.rend(); ++it) h = (*it)(std::move(h));
    return h;
  };
  auto table = std::make_shared<Table>();
  table->options = options_;
  table->root = clone(*root_, wrap);
  table->notFound = notFound_ ? notFound_ : Handler(defaultNotFound);
  // A shared_ptr captured here would make the table own itself through ownAnswer and never be
  // freed. The raw pointer is enough because dispatch holds the table while ownAnswer runs.
  const Table* raw = table.get();
  table->ownAnswer = wrap([raw](Request& req, Response& resp) { return ownAnswer(*raw, req, resp); });
  std::shared_ptr<const Table> shared = std::move(table);
  // dispatch gets its own shared_ptr, kept in the coroutine, so a running request keeps the table
  // alive even if this handler is destroyed meanwhile.
  return [shared](Request& req, Response& resp) { return dispatch(shared, req, resp); };
}

}  // namespace http_server
