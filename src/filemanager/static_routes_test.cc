// The front-end files over HTTP: the index page for unrouted paths, the template step, the
// image rule, the fallback for files that are no template, and confinement to frontend/dist.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "core/file_util.h"
#include "filemanager/handler.h"
#include "testing/http_server.h"
#include "testing/util.h"

namespace filemanager {
namespace {

namespace fsys = std::filesystem;
using core::testing::TempDir;

using Reply = core::testing::CurlReply;

// Each test gets a server of its own over a fresh temporary folder. The members are destroyed in
// reverse order of declaration: the server first, then the store its handler points to, then the
// database the store needs, and the folder last. Reordering them would leave dangling pointers at
// teardown.
class StaticRoutesTest : public ::testing::Test {
 protected:
  StaticRoutesTest() {
    db_ = std::move(OpenDatabase(tmp_.path() + "/fm.db").value());
    store_ = std::move(NewStorage(*db_).value());
    Settings s;
    // Saving settings with an empty Key fails with ErrEmptyKey, so any non-empty text will do
    // here; 64 is the length GenerateKey produces.
    s.Key = std::string(64, 'k');
    EXPECT_TRUE(store_->Settings->Save(s));
    fennox_utils::Service service;
    service.Subdomain = "sub";
    dist_ = tmp_.path() + "/install/frontend/dist";
    fsys::create_directories(dist_);
    fsys::create_directories(tmp_.path() + "/served");

    NewHandlerArgs args;
    args.p2pWebdavRouteRegexp = "^/p2p/sub(/.*)?$";
    args.service = std::make_shared<fennox_utils::SharedService>(service);
    args.store = store_.get();
    args.installDir = tmp_.path() + "/install";
    args.servePath = tmp_.path() + "/served";
    args.lockSystem = webdav::NewMemLS();
    args.recycleBin = ".RecycleTrashBin";
    server_.emplace(NewHandler(std::move(args)));
  }

  // Writes one front-end file; name may hold subfolders, which are created first. The stream is a
  // temporary, so the file is flushed and closed when the statement ends, before a request can
  // read it.
  void Put(const std::string& name, const std::string& content) {
    std::string path = dist_ + "/" + name;
    fsys::create_directories(fsys::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << content;
  }

  Reply Call(const std::string& method, const std::string& path, const std::string& extra = "") {
    return core::testing::CurlCall(method, server_->Url() + path, extra, tmp_.path() + "/headers");
  }

  TempDir tmp_;
  std::string dist_;
  std::unique_ptr<core::KvStore> db_;
  std::unique_ptr<Storage> store_;
  std::optional<http_server::testing::TestServer> server_;
};

// The CRLF makes the value match to its very end: "Content-Type: text/css" is not found when the
// reply adds a charset. The match is case-sensitive.
bool hasHeader(const Reply& r, const std::string& line) {
  return r.headers.find(line + "\r\n") != std::string::npos;
}

TEST_F(StaticRoutesTest, UnroutedPathsAnswerTheIndexPage) {
  // Mixes actions with and without blanks inside the delimiters, and uses Json unquoted, as a
  // script would.
  Put("index.html", "<title>[{[ .Name ]}] [{[ .Version ]}]</title><base href=\"[{[.BaseURL]}]/\">"
                    "<script>var data = [{[ .Json ]}];</script>");
  // BaseURL is empty, so the href shrinks to "/". Json lists the four other fields in key order,
  // and this text pins its line breaks and indentation too.
  const std::string page =
      "<title>ZEB 1.0.0</title><base href=\"/\"><script>var data = {\n"
      "  \"BaseURL\": \"\",\n  \"Name\": \"ZEB\",\n  \"StaticURL\": \"/static\",\n"
      "  \"Version\": \"1.0.0\"\n};</script>";
  // "/static" without a following slash belongs here as well: it gets the index page, not a file.
  for (std::string path : {"/", "/files/docs", "/sync?x=1", "/share/abc", "/static"}) {
    Reply r = Call("GET", path);
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_EQ(r.body, page) << path;
    EXPECT_TRUE(hasHeader(r, "x-xss-protection: 1; mode=block")) << path << r.headers;
    EXPECT_TRUE(hasHeader(r, "Content-Type: text/html; charset=utf-8")) << path;
  }
  // index.html exists at this point, so the 404 comes from the method check alone.
  EXPECT_EQ(Call("POST", "/files/docs").status, 404);
  EXPECT_EQ(Call("DELETE", "/").status, 404);
}

TEST_F(StaticRoutesTest, StaticFilesByType) {
  Put("js/app.js", "const base = \"[{[ .StaticURL ]}]\";");
  Put("css/site.css", "body{background:url([{[ .StaticURL ]}]/img/bg.png)}");
  Put("fonts/ascii.ttf", "plain text font");
  // The explicit length 9 keeps the bytes after the first NUL; without it the string would end
  // after "wOF2". The handler sniffs a type only when the template parse fails, so the font/woff2
  // expected below also shows that these bytes are refused as a template although they hold no
  // delimiter.
  Put("fonts/real.woff2", std::string("wOF2\x00\x01\xF0\x00\xFF", 9));
  Put("broken.css", "a{} [{[ .StaticURL");
  struct Case {
    std::string path, type, body;
  } cases[] = {
      {"/static/js/app.js", "application/javascript; charset=utf-8", "const base = \"/static\";"},
      {"/static/css/site.css", "text/css; charset=utf-8", "body{background:url(/static/img/bg.png)}"},
      {"/static/fonts/ascii.ttf", "text/html; charset=utf-8", "plain text font"},
      {"/static/fonts/real.woff2", "font/woff2", std::string("wOF2\x00\x01\xF0\x00\xFF", 9)},
      // Malformed delimiters: sent unchanged with the type its content shows.
      {"/static/broken.css", "text/plain; charset=utf-8", "a{} [{[ .StaticURL"},
      // A leading "static" segment of the file is dropped once.
      {"/static/static/js/app.js", "application/javascript; charset=utf-8",
       "const base = \"/static\";"},
  };
  for (const Case& c : cases) {
    Reply r = Call("GET", c.path);
    EXPECT_EQ(r.status, 200) << c.path;
    EXPECT_TRUE(hasHeader(r, "Content-Type: " + c.type)) << c.path << "\n" << r.headers;
    EXPECT_EQ(r.body, c.body) << c.path;
  }
  // A folder answers like a missing file, with or without the final slash; there is no listing.
  for (std::string path : {"/static/missing.css", "/static/js/", "/static/js"}) {
    EXPECT_EQ(Call("GET", path).status, 404) << path;
  }
  EXPECT_EQ(Call("POST", "/static/js/app.js").status, 404);
}

TEST_F(StaticRoutesTest, ImagesAreServedAsFiles) {
  // The action at the end would turn into "ZEB" if the image went through the template step, so
  // comparing the whole body proves that it did not.
  std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(100, 'p') + "[{[ .Name ]}]";
  Put("img/logo.png", png);
  Reply whole = Call("GET", "/static/img/logo.png");
  EXPECT_EQ(whole.status, 200);
  EXPECT_TRUE(hasHeader(whole, "Content-Type: image/png")) << whole.headers;
  EXPECT_EQ(whole.body, png);  // no template step
  // Range positions count from 0 and include both ends: byte 0 is 0x89, so bytes 1 to 3 are "PNG".
  Reply part = Call("GET", "/static/img/logo.png", "-H 'Range: bytes=1-3'");
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "PNG");
  auto modified = whole.headers.find("Last-Modified: ");
  ASSERT_NE(modified, std::string::npos);
  // "Last-Modified: " is 15 characters long; the value runs from there up to the carriage return.
  // Sending the server's own date back must give 304.
  std::string date = whole.headers.substr(modified + 15, whole.headers.find('\r', modified) - modified - 15);
  EXPECT_EQ(Call("GET", "/static/img/logo.png", "-H 'If-Modified-Since: " + date + "'").status, 304);
  // Not below "img/": the template step and the html type apply.
  Put("pics/logo.svg", "<svg>[{[ .Name ]}]</svg>");
  Reply svg = Call("GET", "/static/pics/logo.svg");
  EXPECT_TRUE(hasHeader(svg, "Content-Type: text/html; charset=utf-8"));
  EXPECT_EQ(svg.body, "<svg>ZEB</svg>");
  // serveImage returns false for a missing image, and the request falls through to the template
  // path, which gives the 404.
  EXPECT_EQ(Call("GET", "/static/img/none.png").status, 404);
}

TEST_F(StaticRoutesTest, NothingOutsideTheFrontEndFolderIsServed) {
  std::ofstream(tmp_.path() + "/install/secret.txt") << "CONFIDENTIAL-1";
  std::ofstream(tmp_.path() + "/outside.txt") << "CONFIDENTIAL-2";
  Put("index.html", "index");
  fsys::create_directories(dist_ + "/img");
  // These links have harmless names inside the folder but lead out of it, so checking the request
  // path for dots would not stop them. The one below "img/" takes the image path, link.js the
  // template path.
  fsys::create_symlink(tmp_.path() + "/outside.txt", dist_ + "/img/link.png");
  fsys::create_symlink(tmp_.path() + "/outside.txt", dist_ + "/link.js");
  for (std::string path :
       {"/static/../secret.txt", "/static/%2e%2e/secret.txt", "/static/..%2fsecret.txt",
        "/static/%2e%2e%2f%2e%2e%2foutside.txt", "/static/img/..%2f..%2fsecret.txt",
        "/static/img/%252e%252e/secret.txt", "/static/img/link.png", "/static/link.js",
        "/static/%2e%2e%2f%2e%2e%2finstall/secret.txt", "/../secret.txt"}) {
    Reply r = Call("GET", path);
    // Only the body counts. The status is left open because a path that matches no route may well
    // answer 200 with the index page.
    EXPECT_EQ(r.body.find("CONFIDENTIAL"), std::string::npos) << path << ": " << r.status;
  }
}

}  // namespace
}  // namespace filemanager
