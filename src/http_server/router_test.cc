/*
 * Exercises routing and request parsing in memory, without a socket. The routing tests build a
 * handler from a route table, run it once per table row on a fresh Request and Response through
 * runHandler, and compare what the Response and the request's user values hold afterwards. Most
 * handlers come from tag, which writes a name into the body, so the body shows which route ran.
 * The middleware and registration tests set up their own Router, and the last two tests use
 * Request and Headers alone.
 */
#include "http_server/router.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <map>
#include <stdexcept>

#include "http_server/path.h"

namespace http_server {
namespace {

// Runs a handler to completion on a private io_context.
void runHandler(const Handler& handler, Request& req, Response& resp) {
  asio::io_context ctx;
  asio::co_spawn(ctx, handler(req, resp), [](std::exception_ptr e) {
    // An exception escaping the handler arrives here and is rethrown out of ctx.run(), so it
    // reaches the calling test instead of being lost.
    if (e) std::rethrow_exception(e);
  });
  // Returns once the context has no work left. The coroutine holds req and resp by reference, so
  // they must outlive this call, as they do in the callers.
  ctx.run();
}

// A route handler that names itself in the body.
Handler tag(std::string name) {
  // The coroutine reads name through the closure and not from a copy in its own frame, so the
  // Handler must stay alive until the coroutine ends.
  return [name](Request&, Response& resp) -> asio::awaitable<void> {
    resp.SetBody(name);
    co_return;
  };
}

// The shared route table. Patterns overlap on purpose (/users/new and /users/:name), and /dir/ and
// /file are registered in one spelling only, so that the other spelling needs a redirect. Adding a
// method to a path here changes the Allow lists the tests expect.
Router routes(RouterOptions options = {}) {
  Router r(options);
  r.Handle("GET", "/", tag("root"));
  r.Handle("GET", "/users/new", tag("users-new"));
  r.Handle("GET", "/users/:name", tag("user"));
  r.Handle("GET", "/items/{id:[0-9]+}", tag("item"));
  r.Handle("GET", "/tags/{tag}", tag("tag"));
  r.Handle("GET", "/api/resources/{all:*}", tag("res-get"));
  r.Handle("DELETE", "/api/resources/{all:*}", tag("res-delete"));
  r.Handle("POST", "/api/login", tag("login"));
  r.Any("/ping", tag("ping"));
  r.Handle("GET", "/dir/", tag("dir"));
  r.Handle("GET", "/file", tag("file"));
  r.Handle("POST", "/submit", tag("submit"));
  r.Handle("GET", "/CaseRoute", tag("case"));
  return r;
}

// One request and its expected answer. Fields a row leaves out are empty, and for allow that is
// still checked: such a row requires the Allow header to read as empty.
struct Case {
  std::string method, target;
  int status;
  std::string body;  // the handler's tag, or the router's own body
  std::map<std::string, std::string> params = {};
  std::string location = {};
  std::string allow = {};
};

TEST(RouterTest, DispatchTable) {
  const Case cases[] = {
      {"GET", "/", 200, "root"},
      {"GET", "/users/new", 200, "users-new"},  // static wins over the parameter
      {"GET", "/users/bob", 200, "user", {{"name", "bob"}}},
      {"GET", "/items/12", 200, "item", {{"id", "12"}}},
      {"GET", "/items/ab", 404, "404 page not found"},
      {"GET", "/tags/a%20b", 200, "tag", {{"tag", "a b"}}},  // parameters are decoded
      {"GET", "/api/resources/", 200, "res-get", {{"all", ""}}},
      {"GET", "/api/resources/a/b.txt", 200, "res-get", {{"all", "a/b.txt"}}},
      {"DELETE", "/api/resources/x", 200, "res-delete", {{"all", "x"}}},
      {"HEAD", "/users/bob", 200, "user", {{"name", "bob"}}},  // HEAD runs the GET route
      {"GET", "/ping", 200, "ping"},
      {"POST", "/ping", 200, "ping"},
      {"PUT", "/api/resources/x", 405, "Method Not Allowed", {}, "", "DELETE, GET, HEAD, OPTIONS"},
      {"GET", "/api/login", 405, "Method Not Allowed", {}, "", "OPTIONS, POST"},
      {"OPTIONS", "/api/login", 200, "", {}, "", "OPTIONS, POST"},
      {"OPTIONS", "/users/bob", 200, "", {}, "", "GET, HEAD, OPTIONS"},
      // Trailing slash and fixed path redirects keep the query; 301 for GET, 308 otherwise.
      {"GET", "/dir?x=1", 301, "", {}, "/dir/?x=1"},
      {"GET", "/file/", 301, "", {}, "/file"},
      {"POST", "/submit/", 308, "", {}, "/submit"},
      {"GET", "/a/../users//new", 301, "", {}, "/users/new"},
      {"GET", "/caseroute?q=%20", 301, "", {}, "/CaseRoute?q=%20"},
      {"POST", "/SUBMIT", 308, "", {}, "/submit"},
      {"GET", "/USERS/Bob", 301, "", {}, "/users/Bob"},  // parameters keep their spelling
      {"GET", "/nothing", 404, "404 page not found"},
      {"GET", "/api/resources", 301, "", {}, "/api/resources/"},
  };
  // The Router is a temporary that is gone after this statement, so each request below also relies
  // on the handler not needing it.
  Handler handler = routes().Build();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    Request req(c.method, c.target);
    Response resp;
    runHandler(handler, req, resp);
    EXPECT_EQ(resp.Status(), c.status);
    // Redirect rows compare Location and leave the body unchecked; the others compare the body and
    // leave Location unchecked.
    if (c.status == 301 || c.status == 308) {
      EXPECT_EQ(resp.Header().Get("Location"), c.location);
    } else {
      EXPECT_EQ(resp.Body(), c.body);
    }
    for (const auto& [name, value] : c.params) {
      // Presence is checked apart from the value because a catch-all may match nothing:
      // /api/resources/ must set all to "", which the comparison alone might not tell from a
      // missing value.
      EXPECT_TRUE(req.HasUserValue(name)) << name;
      EXPECT_EQ(req.UserValue(name), value) << name;
    }
    // The list is sorted and includes methods nobody registered: /api/resources/ has GET and
    // DELETE, HEAD follows from GET, and OPTIONS is the router's own, giving "DELETE, GET, HEAD,
    // OPTIONS".
    EXPECT_EQ(resp.Header().Get("Allow"), c.allow);
  }
}

// No route sees a path with a "." or ".." segment, however it was spelled in the target (Path()
// is decoded once): such a path is redirected to its cleaned form when that has a route, else
// 404, so a parameter never climbs out of where a handler puts it.
TEST(RouterTest, DotSegmentsNeverReachARoute) {
  struct DotCase {
    std::string method, target;
    int status;
    std::string location = {};  // for redirects
    std::string all = {};       // the catch-all parameter, for 200
  };
  // The 404 rows clean to paths without a route: /api/resources/../../x becomes /x. The redirect
  // rows clean to a path that has one: /users/.. becomes /.
  const DotCase cases[] = {
      {"GET", "/api/resources/../../x", 404},
      {"GET", "/api/resources/%2e%2e/%2e%2e/x", 404},
      {"GET", "/api/resources/%2E%2e/x", 404},
      {"GET", "/api/resources/..%2f..%2fetc%2fpasswd", 404},
      {"DELETE", "/api/resources/..", 404},
      {"GET", "/../api/resources/a", 301, "/api/resources/a"},           // at the start
      {"GET", "/api/resources/a/%2e%2E/b?q=1", 301, "/api/resources/b?q=1"},  // in the middle
      {"GET", "/api/resources/a/b/..", 301, "/api/resources/a"},         // trailing
      {"GET", "/api/resources/./a", 301, "/api/resources/a"},
      {"DELETE", "/api/resources/x/../y", 308, "/api/resources/y"},
      {"GET", "/users/%2e%2e", 301, "/"},  // a one-segment parameter too
      {"GET", "/api/resources/%252e%252e/x", 200, "", "%2e%2e/x"},  // double-encoded: literal
      {"GET", "/api/resources/.../..x/x..", 200, "", ".../..x/x.."},
      {"GET", "/api/resources/.hidden", 200, "", ".hidden"},
  };
  Handler handler = routes().Build();
  RouterOptions noFix;
  noFix.redirectFixedPath = false;
  Handler strict = routes(noFix).Build();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    Request req(c.method, c.target);
    Response resp;
    runHandler(handler, req, resp);
    EXPECT_EQ(resp.Status(), c.status);
    // Compared for every row, so the 200 and 404 rows also require that no redirect target is set.
    EXPECT_EQ(resp.Header().Get("Location"), c.location);
    if (c.status == 200) {
      EXPECT_EQ(req.UserValue("all"), c.all);
    }
    // Both sides are booleans: a route's tag may appear in the body exactly when 200 is expected,
    // so a route that ran but changed the status would still be caught.
    EXPECT_EQ(resp.Body().starts_with("res-") || resp.Body() == "user", c.status == 200);

    // Without fixed-path redirects, a dot segment is simply not found.
    Request again(c.method, c.target);
    Response strictResp;
    runHandler(strict, again, strictResp);
    // Rows that expect 301 or 308 above turn into 404 here, while the 200 rows stay as they are.
    EXPECT_EQ(strictResp.Status(), c.status == 200 ? 200 : 404);
  }
}

// redirectFixedPath stays on, so /FILE still redirects to /file, but a path that differs only by
// its trailing slash must not be redirected by that option instead. With 405 answers off, a wrong
// method looks like an unknown path.
TEST(RouterTest, OptionsTurnedOff) {
  RouterOptions options;
  options.redirectTrailingSlash = false;  // as the file service has it
  options.handleMethodNotAllowed = false;
  options.handleOptions = false;
  Handler handler = routes(options).Build();
  const std::pair<std::string, int> cases[] = {
      {"/file/", 404}, {"/dir", 404}, {"/FILE", 301}, {"/api/login", 404}};
  for (const auto& [target, status] : cases) {
    SCOPED_TRACE(target);
    Request req("GET", target);
    Response resp;
    runHandler(handler, req, resp);
    EXPECT_EQ(resp.Status(), status);
  }
  Request options_req("OPTIONS", "/api/login");
  Response resp;
  runHandler(handler, options_req, resp);
  EXPECT_EQ(resp.Status(), 404);
}

TEST(RouterTest, MiddlewareWrapsRoutesAndOwnAnswersInOrder) {
  Router r;
  // Three layers: the name gives a Middleware, which wraps next, which gives the coroutine run per
  // request. The header is added before next is awaited, so the order of the X-Trace values is the
  // order of entry.
  auto trace = [](std::string name) -> Middleware {
    return [name](Handler next) -> Handler {
      return [name, next](Request& req, Response& resp) -> asio::awaitable<void> {
        resp.Header().Add("X-Trace", name);
        co_await next(req, resp);
      };
    };
  };
  r.Use(trace("outer"));
  r.Handle("GET", "/x/{id}", [](Request& req, Response& resp) -> asio::awaitable<void> {
    resp.Header().Add("X-Trace", "handler");
    resp.SetBody(std::string(req.UserValue("id")));  // parameters are set before the wrappers run
    co_return;
  });
  r.Use(trace("inner"));  // applies to routes registered before it too
  r.SetNotFound([](Request&, Response& resp) -> asio::awaitable<void> {
    resp.SetStatus(404);
    resp.SetBody("custom");
    co_return;
  });
  Handler handler = r.Build();

  const struct {
    std::string method, target;
    std::vector<std::string_view> trace;
    int status;
    std::string body;
  } cases[] = {
      {"GET", "/x/7", {"outer", "inner", "handler"}, 200, "7"},
      {"GET", "/missing", {"outer", "inner"}, 404, "custom"},
      {"POST", "/x/7", {"outer", "inner"}, 405, "Method Not Allowed"},
      {"GET", "/x/7/", {"outer", "inner"}, 301, "<a href=\"/x/7\">Moved Permanently</a>.\n\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    Request req(c.method, c.target);
    Response resp;
    runHandler(handler, req, resp);
    // Rows the router answers itself lack "handler" but still carry both wrappers, outer first.
    EXPECT_EQ(resp.Header().Values("X-Trace"), c.trace);
    EXPECT_EQ(resp.Status(), c.status);
    EXPECT_EQ(resp.Body(), c.body);
  }
}

TEST(RouterTest, BadRegistrationsAreProgrammingFaults) {
  Router r;
  r.Handle("GET", "/a/{all:*}", tag("a"));
  EXPECT_THROW(r.Handle("GET", "/a/{all:*}", tag("again")), std::invalid_argument);
  // Another parameter name does not make another pattern, since both match the same paths.
  EXPECT_THROW(r.Handle("GET", "/a/{rest:*}", tag("other name")), std::invalid_argument);
  // The remaining patterns do not clash with the first route, so each throw comes from the pattern
  // itself: no leading slash, a catch-all before the end, text mixed with a parameter, an unclosed
  // character class.
  EXPECT_THROW(r.Handle("GET", "no-slash", tag("x")), std::invalid_argument);
  EXPECT_THROW(r.Handle("GET", "/b/{all:*}/c", tag("x")), std::invalid_argument);
  EXPECT_THROW(r.Handle("GET", "/c/x{id}", tag("x")), std::invalid_argument);
  EXPECT_THROW(r.Handle("GET", "/d/{id:[0-9}", tag("x")), std::invalid_argument);
}

TEST(RequestTest, TargetParsing) {
  const struct {
    std::string target;
    // path is decoded, so %2F becomes a plain slash there, while rawPath keeps the escape. An
    // absolute target gives up its host with port and spelling kept but user info dropped, and a
    // missing path becomes "/".
    std::string path, rawPath, rawQuery, host;
  } cases[] = {
      {"/a%20b/c%2Fd?x=1", "/a b/c/d", "/a%20b/c%2Fd", "x=1", ""},
      {"http://Example.com:8080/p?q", "/p", "/p", "q", "Example.com:8080"},
      {"http://user@h", "/", "/", "", "h"},
      {"*", "*", "*", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    Request req("GET", c.target);
    EXPECT_EQ(req.Path(), c.path);
    EXPECT_EQ(req.RawPath(), c.rawPath);
    EXPECT_EQ(req.RawQuery(), c.rawQuery);
    EXPECT_EQ(req.Host(), c.host);
  }
  Request req;
  auto bad = req.SetTarget("/a%zz");
  // ASSERT ends the test here, because the checks below read an error that a successful result
  // would not hold.
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().IsKind(core::ErrorKind::kInvalid));
  EXPECT_TRUE(bad.error().text().starts_with("invalid URL escape: ")) << bad.error().text();
}

TEST(RequestTest, QueryAndHeaders) {
  // The first of repeated keys wins, so a is 1. A plus sign decodes to a space, flag without "="
  // is present but empty, and a pair with a broken escape counts as absent.
  Request req("GET", "/?a=1&b=x+y%21&a=2&flag&bad=%zz");
  EXPECT_EQ(req.Query("a"), "1");
  EXPECT_EQ(req.Query("b"), "x y!");
  EXPECT_TRUE(req.HasQuery("flag"));
  EXPECT_EQ(req.Query("flag"), "");
  EXPECT_FALSE(req.HasQuery("missing"));
  EXPECT_FALSE(req.HasQuery("bad"));

  Headers& h = req.Header();
  h.Add("Accept", "a");
  h.Add("X-Multi", "1");
  h.Add("x-multi", "2");
  EXPECT_EQ(h.Get("ACCEPT"), "a");
  EXPECT_EQ(h.Values("X-MULTI"), (std::vector<std::string_view>{"1", "2"}));
  // Set replaces both earlier values, whatever the case of the name, so one field is left once
  // Accept is deleted.
  h.Set("x-Multi", "3");
  EXPECT_EQ(h.Values("X-Multi"), (std::vector<std::string_view>{"3"}));
  h.Del("accept");
  EXPECT_FALSE(h.Has("Accept"));
  EXPECT_EQ(h.size(), 1u);
  // Set must not discard the old text before it has taken the new value, or "3" would be lost.
  h.Set("X-Multi", h.Get("X-Multi"));  // a value viewing into the same field
  EXPECT_EQ(h.Get("X-Multi"), "3");
}

}  // namespace
}  // namespace http_server
