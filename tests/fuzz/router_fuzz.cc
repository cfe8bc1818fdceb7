// The router on arbitrary requests. The input is "METHOD TARGET" (without a space: a GET of the
// whole input); a target that does not parse is handed to the router as a raw path, as a wrapper
// rewriting paths might. Each request runs through a route set like the file service's, built
// with four combinations of the router's options.
//
// Invariants:
//   - every answer has a status in 100..599, and only 200 (a route, or OPTIONS), 301/308, 404 or
//     405 ever come back; the one middleware runs exactly once per request;
//   - a route runs only for a path it matches: the pattern filled in with the route's parameters
//     gives back the path, "{id:[0-9]+}" holds only digits, a parameter is one non-empty
//     segment;
//   - a route never runs for a path with a "." or ".." segment, so no parameter holds one;
//   - a redirect is 301 for GET, 308 otherwise, keeps the query, needs the option that makes it,
//     and leads straight to a route for the same method;
//   - 405 and OPTIONS answers carry a sorted, duplicate-free "Allow" that (for 405, except on
//     "*") does not hold the method asked for; answers the options turn off never come back.
#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "http_server/path.h"
#include "http_server/router.h"

namespace {

namespace asio = boost::asio;
using http_server::Handler;
using http_server::Request;
using http_server::Response;
using http_server::RouterOptions;

struct Route {
  const char* method;  // "" for any method
  const char* pattern;
};

constexpr Route kRoutes[] = {
    {"GET", "/"},
    {"GET", "/login"},
    {"POST", "/api/login"},
    {"POST", "/api/signup"},
    {"POST", "/api/renew"},
    {"GET", "/api/resources/{all:*}"},
    {"POST", "/api/resources/{all:*}"},
    {"PUT", "/api/resources/{all:*}"},
    {"PATCH", "/api/resources/{all:*}"},
    {"DELETE", "/api/resources/{all:*}"},
    {"GET", "/api/raw/{all:*}"},
    {"GET", "/api/preview/{size}/{all:*}"},
    {"GET", "/api/subtitle/{all:*}"},
    {"GET", "/api/usage/{all:*}"},
    {"GET", "/api/search/{all:*}"},
    {"GET", "/api/users"},
    {"POST", "/api/users"},
    {"GET", "/api/users/{id:[0-9]+}"},
    {"PUT", "/api/users/{id:[0-9]+}"},
    {"DELETE", "/api/users/{id:[0-9]+}"},
    {"GET", "/api/settings"},
    {"PUT", "/api/settings"},
    {"GET", "/api/shares"},
    {"GET", "/api/share/{all:*}"},
    {"POST", "/api/share/{all:*}"},
    {"DELETE", "/api/share/:hash"},
    {"GET", "/api/public/share/{hash}"},
    {"GET", "/api/public/dl/{hash}/{all:*}"},
    {"GET", "/static/{all:*}"},
    {"GET", "/share/:hash"},
    {"GET", "/files/{all:*}"},
    {"", "/health"},
};

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  for (;;) {
    std::size_t next = s.find(sep, i);
    out.push_back(s.substr(i, next == std::string_view::npos ? std::string_view::npos : next - i));
    if (next == std::string_view::npos) return out;
    i = next + 1;
  }
}

// The parameter name of a pattern segment, or "" for a static segment.
std::string_view paramName(std::string_view seg, bool& catchAll, bool& digits) {
  catchAll = digits = false;
  if (seg.starts_with(':')) return seg.substr(1);
  if (!seg.starts_with('{')) return {};
  std::string_view inner = seg.substr(1, seg.size() - 2);
  std::size_t colon = inner.find(':');
  if (colon != std::string_view::npos) {
    catchAll = inner.substr(colon + 1) == "*";
    digits = inner.substr(colon + 1) == "[0-9]+";
  }
  return inner.substr(0, colon);
}

// Checks that req is one the route's pattern matches, with the parameters the router set.
void checkMatch(const Route& route, const Request& req) {
  std::string detail = std::string(route.pattern) + " ran for " + req.Method() + " \"" +
                       fuzz::Printable(req.Path()) + "\"";
  for (std::string_view seg : split(req.Path(), '/')) {
    FUZZ_CHECK(seg != "." && seg != "..", detail + ": a dot segment");
  }
  std::string rebuilt;
  std::vector<std::string_view> segs = split(std::string_view(route.pattern).substr(1), '/');
  for (std::string_view seg : segs) {
    rebuilt.push_back('/');
    bool catchAll, digits;
    std::string_view name = paramName(seg, catchAll, digits);
    if (name.empty()) {
      rebuilt.append(seg);
      continue;
    }
    FUZZ_CHECK(req.HasUserValue(name), detail + ": no parameter " + std::string(name));
    std::string_view value = req.UserValue(name);
    if (!catchAll) {
      FUZZ_CHECK(!value.empty() && value.find('/') == std::string_view::npos,
                 detail + ": parameter " + std::string(name) + " = " + fuzz::Printable(value));
    }
    if (digits) {
      FUZZ_CHECK(std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; }),
                 detail + ": " + std::string(name) + " = " + fuzz::Printable(value));
    }
    rebuilt.append(value);
  }
  FUZZ_CHECK(rebuilt == req.Path(), detail + ": the route's path is " + fuzz::Printable(rebuilt));
  if (*route.method != '\0') {
    FUZZ_CHECK(req.Method() == route.method || (req.Method() == "HEAD" &&
                                                std::string_view(route.method) == "GET"),
               detail);
  }
}

// Counts the runs of the middleware during one request.
int middlewareRuns = 0;

Handler build(const RouterOptions& options) {
  http_server::Router router(options);
  for (const Route& route : kRoutes) {
    router.Handle(route.method, route.pattern,
                  [&route](Request& req, Response& resp) -> asio::awaitable<void> {
                    checkMatch(route, req);
                    resp.SetBody(std::string("route ") + route.pattern);
                    co_return;
                  });
  }
  router.Use([](Handler next) -> Handler {
    return [next](Request& req, Response& resp) -> asio::awaitable<void> {
      ++middlewareRuns;
      co_await next(req, resp);
    };
  });
  return router.Build();
}

struct Config {
  RouterOptions options;
  Handler handler;
};

std::array<Config, 4>& configs() {
  static std::array<Config, 4> all = [] {
    RouterOptions on;
    RouterOptions off{false, false, false, false};
    RouterOptions mixedA{true, false, false, true};
    RouterOptions mixedB{false, true, true, false};
    std::array<Config, 4> out;
    RouterOptions list[] = {on, off, mixedA, mixedB};
    for (int i = 0; i < 4; ++i) out[i] = {list[i], build(list[i])};
    return out;
  }();
  return all;
}

void serve(const Handler& handler, Request& req, Response& resp) {
  middlewareRuns = 0;
  fuzz::Run([&]() -> asio::awaitable<void> { co_await handler(req, resp); });
  FUZZ_CHECK(middlewareRuns == 1, "the middleware ran " + std::to_string(middlewareRuns) +
                                      " times for " + req.Method() + " " +
                                      fuzz::Printable(req.Path()));
}

std::vector<std::string> allowList(std::string_view allow) {
  std::vector<std::string> out;
  for (std::string_view m : split(allow, ',')) {
    if (m.starts_with(' ')) m.remove_prefix(1);
    out.emplace_back(m);
  }
  return out;
}

void checkAllow(const Config& config, const Request& req, const Response& resp,
                const std::string& detail) {
  std::string_view allow = resp.Header().Get("Allow");
  FUZZ_CHECK(!allow.empty(), detail + ": no Allow");
  std::vector<std::string> methods = allowList(allow);
  FUZZ_CHECK(std::is_sorted(methods.begin(), methods.end()) &&
                 std::adjacent_find(methods.begin(), methods.end()) == methods.end(),
             detail + ": Allow " + std::string(allow));
  bool hasOptions = std::find(methods.begin(), methods.end(), "OPTIONS") != methods.end();
  FUZZ_CHECK(hasOptions == config.options.handleOptions, detail + ": Allow " + std::string(allow));
  // "*" asks about the whole server, so every method shows, the one asked for included.
  if (resp.Status() == 405 && req.Path() != "*") {
    FUZZ_CHECK(std::find(methods.begin(), methods.end(), req.Method()) == methods.end(),
               detail + ": Allow " + std::string(allow));
  }
}

void checkAnswer(const Config& config, Request& req, const Response& resp, bool follow) {
  std::string detail = req.Method() + " \"" + fuzz::Printable(req.Target()) + "\" (path \"" +
                       fuzz::Printable(req.Path()) + "\") answered " +
                       std::to_string(resp.Status());
  int status = resp.Status();
  FUZZ_CHECK(status >= 100 && status <= 599, detail);
  switch (status) {
    case 200:
      if (resp.Body().starts_with("route ")) break;
      FUZZ_CHECK(req.Method() == "OPTIONS" && config.options.handleOptions && resp.Body().empty(),
                 detail + ": " + fuzz::Printable(resp.Body()));
      checkAllow(config, req, resp, detail);
      break;
    case 301:
    case 308: {
      FUZZ_CHECK(follow, detail + ": a redirect leads to another redirect");
      FUZZ_CHECK(config.options.redirectTrailingSlash || config.options.redirectFixedPath, detail);
      FUZZ_CHECK((status == 301) == (req.Method() == "GET"), detail);
      std::string location(resp.Header().Get("Location"));
      std::string wantQuery = req.RawQuery().empty() ? "" : "?" + req.RawQuery();
      FUZZ_CHECK(location.starts_with("/") && location.ends_with(wantQuery),
                 detail + ": Location " + fuzz::Printable(location));
      Request next;
      next.SetMethod(req.Method());
      auto set = next.SetTarget(location);
      FUZZ_CHECK(set, detail + ": Location " + fuzz::Printable(location) + " does not parse");
      FUZZ_CHECK(next.RawQuery() == req.RawQuery(), detail + ": Location " +
                                                        fuzz::Printable(location));
      Response nextResp;
      serve(config.handler, next, nextResp);
      checkAnswer(config, next, nextResp, false);
      FUZZ_CHECK(nextResp.Status() == 200 && nextResp.Body().starts_with("route "),
                 detail + ": Location " + fuzz::Printable(location) + " answers " +
                     std::to_string(nextResp.Status()));
      break;
    }
    case 404:
      FUZZ_CHECK(resp.Body() == "404 page not found", detail + ": " + fuzz::Printable(resp.Body()));
      break;
    case 405:
      FUZZ_CHECK(config.options.handleMethodNotAllowed && resp.Body() == "Method Not Allowed",
                 detail + ": " + fuzz::Printable(resp.Body()));
      checkAllow(config, req, resp, detail);
      break;
    default:
      FUZZ_CHECK(false, detail);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::size_t space = input.find(' ');
  std::string_view method = space == std::string_view::npos ? "GET" : input.substr(0, space);
  std::string_view target = space == std::string_view::npos ? input : input.substr(space + 1);
  for (const Config& config : configs()) {
    Request req;
    req.SetMethod(method);
    if (!req.SetTarget(target)) {
      req.Reset();
      req.SetMethod(method);
      req.SetPath(target);
    }
    Response resp;
    serve(config.handler, req, resp);
    checkAnswer(config, req, resp, true);
  }
  return 0;
}
