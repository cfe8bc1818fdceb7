/*
 * Runs the WebDAV handler behind a real HTTP server on a temporary folder and judges it from
 * outside, mostly through curl commands run in a shell. The fixture's Start wires folder, lock
 * system, hooks and server together, so it has to run before a test touches the folder or the
 * server. After that a test works from two sides: put and read go straight to the folder on disk,
 * while curl goes through the server, so that an answer can be compared with what was really
 * stored. The litmus suites and cadaver act as independent clients where they are installed. The
 * last tests cover large PROPFIND answers: streaming, clients that stop reading, and listings that
 * fail midway.
 */
#include "webdav/handler.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "http_utils/reply.h"
#include "testing/http_server.h"
#include "testing/util.h"
#include "webdav/dir.h"
#include "webdav/xml.h"

namespace webdav {
namespace {

namespace fs = std::filesystem;
using core::testing::Shell;

// A handler for a temporary folder under "/dav/", optionally with an access hook for u:p.
class WebdavTest : public ::testing::Test {
 protected:
  // Sets every handler field except AppendOnIfMatch, so a test that needs that one sets it before
  // calling Start. The served folder is a subfolder of the temporary one, which leaves room beside
  // it for files that must not be served, such as request bodies and client homes.
  void Start(bool withHook) {
    root_ = tmp_.path() + "/root";
    fs::create_directories(root_);
    handler_.Prefix = "/dav/";
    // The second argument names the recycle bin, the folder that DELETE moves things into. Names
    // the predicate accepts stay out of listings, and a PROPFIND on .DS_Store answers 405. The
    // ".part" ending is that of the temporaries a PUT writes, which the upload tests look for.
    handler_.FileSystem = std::make_shared<Dir>(root_, ".RecycleTrashBin", [](std::string_view name) {
      return name == ".DS_Store" || name == ".RecycleTrashBin" || name.ends_with(".part");
    });
    handler_.LockSystem = NewMemLS();
    if (withHook) {
      // Ignores method and path, so one login opens everything and a request without it gets 401
      // whatever it asks for.
      handler_.OnAccessFile = [](const http_server::Request&, std::string_view, std::string_view user,
                                 std::string_view password, std::string_view) {
        return http_utils::SecretsEqual(user, "u") && http_utils::SecretsEqual(password, "p");
      };
    }
    // Serves as a marker: the header shows in a response only if this hook ran, which AccessHook
    // uses to tell that a 401 goes out without it.
    handler_.OnRespHeader = [](http_server::Headers& h) { h.Set("Access-Control-Allow-Origin", "*"); };
    server_ = std::make_unique<http_server::testing::TestServer>(ServeWebdav(handler_));
  }

  // The path is appended as it stands, with no escaping, so a test must write percent escapes
  // itself.
  std::string url(const std::string& path) { return server_->Url() + path; }

  // "STATUS BODY" of a curl request.
  std::string curl(const std::string& args, const std::string& path) {
    // The status follows the body after one space, so an empty body with status 204 reads " 204".
    // The arguments are pasted into the shell command as they are and need their own quotes; the
    // path is put in single quotes and must not contain one. The time limit turns a hanging server
    // into a failed comparison.
    return Shell("curl -s --max-time 10 -w ' %{http_code}' " + args + " '" + url(path) + "'");
  }

  // Writes past the server, replacing what was there. The parent folder must exist: otherwise the
  // stream fails to open and nothing is written, without an error.
  void put(const std::string& name, const std::string& data) { std::ofstream(root_ + "/" + name) << data; }
  std::string read(const std::string& name) {
    // A missing file reads as "", just like an empty one, so tests that need a file to be absent
    // ask fs::exists instead.
    std::ifstream in(root_ + "/" + name);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

  core::testing::TempDir tmp_;
  std::string root_;
  Handler handler_;
  // Declared after handler_ and therefore destroyed before it, as ServeWebdav requires the handler
  // to outlive the server that uses it.
  std::unique_ptr<http_server::testing::TestServer> server_;
};

TEST_F(WebdavTest, PrefixMethodsAndErrors) {
  Start(false);
  put("a.txt", "hello");
  // The rows run in order against the same a.txt, and none of them may change it. Two pairs show
  // close distinctions: a Lock-Token without angle brackets is malformed (400), while a bracketed
  // but unknown one is a conflict (409); COPY refuses Depth 1 and MOVE refuses Depth 0. A LOCK
  // without a body is a refresh, so it fails for want of an If header.
  const struct {
    std::string args, path, want;
  } cases[] = {
      {"", "/dav/a.txt", "hello 200"},
      {"-X PROPFIND -H 'Depth: 0'", "/dav", ""},  // the root without a trailing slash (checked below)
      {"", "/davx/a", "webdav: prefix mismatch 404"},
      {"-X REPORT", "/dav/a.txt", "webdav: unsupported method 400"},
      {"--path-as-is", "/dav/../../etc/passwd", ""},
      {"-X MKCOL -d x", "/dav/new", "Unsupported Media Type 415"},
      {"-X MKCOL", "/dav/no/parent", ""},
      {"-X COPY -H 'Destination: /dav/b.txt' -H 'Depth: 1'", "/dav/a.txt", "webdav: invalid depth 400"},
      {"-X MOVE -H 'Destination: /dav/b.txt' -H 'Depth: 0'", "/dav/a.txt", "webdav: invalid depth 400"},
      {"-X COPY -H 'Destination: /dav/a.txt'", "/dav/a.txt", "webdav: destination equals source 403"},
      {"-X COPY -H 'Destination: /dav/x'", "/dav/missing", ""},
      {"-X UNLOCK -H 'Lock-Token: 123'", "/dav/a.txt", "webdav: invalid lock token 400"},
      {"-X UNLOCK -H 'Lock-Token: <123>'", "/dav/a.txt", "webdav: no such lock 409"},
      {"-X LOCK", "/dav/a.txt", "webdav: invalid If header 400"},
      {"-X DELETE", "/dav/", "webdav: forbidden 403"},
  };
  for (const auto& c : cases) {
    std::string got = curl(c.args, c.path);
    // An empty want means the body is not pinned down here; such requests are sent again below,
    // where only their status is compared.
    if (!c.want.empty()) {
      EXPECT_EQ(got, c.want) << c.args << " " << c.path;
    }
  }
  EXPECT_TRUE(curl("-X PROPFIND -H 'Depth: 0'", "/dav").ends_with(" 207"));
  // Without --path-as-is curl would resolve the ".." itself and the server would never see it. The
  // next check sends the dots percent-encoded, so they appear only once the server decodes the
  // path.
  EXPECT_TRUE(curl("--path-as-is", "/dav/../../etc/passwd").ends_with(" 404"));
  EXPECT_TRUE(curl("--path-as-is", "/dav/%2e%2e/%2e%2e/etc/passwd").ends_with(" 404"));
  EXPECT_TRUE(curl("-X MKCOL", "/dav/no/parent").ends_with(" 409"));
  EXPECT_TRUE(curl("-X COPY -H 'Destination: /dav/x'", "/dav/missing").ends_with(" 404"));
  // The COPY of a missing source must not leave an empty destination behind.
  EXPECT_FALSE(fs::exists(root_ + "/x"));
  // A path through a file as if it were a folder finds nothing, as a missing one does.
  for (const auto& [args, want] : {std::pair{"-X PROPFIND -H 'Depth: 0'", " 404"}, {"-X MKCOL", " 409"},
                                   {"-X DELETE", " 404"}, {"-X COPY -H 'Destination: /dav/y'", " 404"},
                                   {"-X PUT -d x", " 404"}}) {
    // The argument's a.txt is a regular file, so "inner" can neither exist nor be created. PUT and
    // MKCOL differ in their answer: 404 for the one, 409 for the other.
    std::string got = curl(args, "/dav/a.txt/inner");
    EXPECT_TRUE(got.ends_with(want)) << args << ": " << got;
  }
  // None of the refused requests above, among them a COPY onto itself and a DELETE below the file,
  // may have touched it.
  EXPECT_EQ(curl("", "/dav/a.txt"), "hello 200");
}

TEST_F(WebdavTest, AccessHook) {
  Start(true);
  put("a.txt", "hello");
  // Here the headers go to standard output and the body is dropped, the reverse of what the curl
  // helper returns.
  std::string headers = Shell("curl -s --max-time 10 -D - -o /dev/null '" + url("/dav/a.txt") + "'");
  EXPECT_NE(headers.find("401"), std::string::npos);
  EXPECT_NE(headers.find("WWW-Authenticate: Basic realm=\"server\""), std::string::npos);
  EXPECT_EQ(headers.find("Access-Control-Allow-Origin"), std::string::npos);
  EXPECT_EQ(curl("-u u:p", "/dav/a.txt"), "hello 200");
  EXPECT_EQ(curl("-u u:wrong", "/dav/a.txt"), "Unauthorized 401");
  // OPTIONS is the one method served without credentials.
  EXPECT_EQ(curl("-X OPTIONS", "/dav/a.txt"), " 200");
  // The login is checked before the method is looked at: an unsupported method gives 401 without
  // credentials and 400 with them.
  EXPECT_EQ(curl("-X REPORT", "/dav/a.txt"), "Unauthorized 401");
  EXPECT_EQ(curl("-u u:p -X REPORT", "/dav/a.txt"), "webdav: unsupported method 400");
}

TEST_F(WebdavTest, DeleteIntoBinAndUploads) {
  // Set before Start, since the handler must not change once the server uses it.
  handler_.AppendOnIfMatch = true;
  Start(false);
  fs::create_directories(root_ + "/.RecycleTrashBin");
  put("a.txt", "1");
  put(".RecycleTrashBin/a.txt", "old");
  put(".RecycleTrashBin/a(1).txt", "older");
  put("README", "r");
  EXPECT_EQ(curl("-X DELETE", "/dav/a.txt"), " 204");
  // With a.txt and a(1).txt taken in the bin, the deleted file gets the first free number, 2,
  // placed before the extension. A name without an extension gets the number at its end, as
  // README(1) does below.
  EXPECT_EQ(read(".RecycleTrashBin/a(2).txt"), "1");
  EXPECT_EQ(curl("-X DELETE", "/dav/README"), " 204");
  EXPECT_EQ(read(".RecycleTrashBin/README"), "r");
  put("README", "r2");
  EXPECT_EQ(curl("-X DELETE", "/dav/README"), " 204");
  EXPECT_EQ(read(".RecycleTrashBin/README(1)"), "r2");
  // Something already in the bin is removed for good, not moved again under another number.
  EXPECT_EQ(curl("-X DELETE", "/dav/.RecycleTrashBin/a(2).txt"), " 204");
  EXPECT_FALSE(fs::exists(root_ + "/.RecycleTrashBin/a(2).txt"));

  // Replacing upload, then a resumed one through If-Match.
  std::string headers = Shell("printf 'part1\\n' | curl -s --max-time 10 -D - -o /dev/null -T - '" + url("/dav/up.bin") + "'");
  EXPECT_NE(headers.find(" 201"), std::string::npos) << headers;
  auto etagAt = headers.find("ETag: ");
  ASSERT_NE(etagAt, std::string::npos);
  // "ETag: " is 6 characters long, so the value starts at etagAt + 6 and runs up to the carriage
  // return. The quotes stay part of it, as If-Match needs them.
  std::string etag = headers.substr(etagAt + 6, headers.find('\r', etagAt) - etagAt - 6);
  // The tag is the current one and AppendOnIfMatch is on, so the 5 bytes of part2 go after the 6
  // bytes already stored instead of replacing them.
  EXPECT_EQ(curl("-X PUT --data-binary 'part2' -H 'If-Match: " + etag + "'", "/dav/up.bin"), "Created 201");
  EXPECT_EQ(read("up.bin"), "part1\npart2");
  // The append above changed the file, and a tag that does not match must leave it alone: 409, not
  // 412, is the answer in append mode.
  EXPECT_EQ(curl("-X PUT --data-binary 'x' -H 'If-Match: \"stale\"'", "/dav/up.bin"), "Conflict 409");
  EXPECT_EQ(read("up.bin"), "part1\npart2");
  // The content hash of the file selects the append as well.
  std::string md5 = Shell("printf 'part1\\npart2' | md5sum | cut -c1-32");
  // Drops the newline that cut prints after the 32 digits; left in, it would break the header.
  md5.pop_back();
  // With Etag-Type the If-Match value is the bare hash, without the quotes an ordinary tag has.
  EXPECT_EQ(curl("-X PUT --data-binary '!' -H 'Etag-Type: md5' -H 'If-Match: " + md5 + "'", "/dav/up.bin"), "Created 201");
  EXPECT_EQ(read("up.bin"), "part1\npart2!");
  // No temporary is left behind.
  for (const auto& e : fs::directory_iterator(root_)) EXPECT_FALSE(e.path().string().ends_with(".part")) << e.path();
}

TEST_F(WebdavTest, CutUploadKeepsOldContent) {
  Start(false);
  put("keep.txt", "precious");
  // A body announced longer than what arrives: the connection ends mid-body.
  std::string raw = "PUT /dav/keep.txt HTTP/1.1\\r\\nHost: t\\r\\nContent-Length: 100000\\r\\n\\r\\nshort";
  // Needs bash for its /dev/tcp path. The shell's printf turns the escapes into real line ends;
  // cat then closes the connection after 5 of the 100000 announced bytes.
  Shell("printf '" + raw + "' | timeout 5 bash -c 'cat > /dev/tcp/127.0.0.1/" + std::to_string(server_->Port()) + "'");
  // The server notices the end of the connection; wait until the temporary is gone.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Each round starts from true and any .part file found clears it, so the loop ends on the first
  // look that finds none, or at the deadline with false.
  bool clean = false;
  while (!clean && std::chrono::steady_clock::now() < deadline) {
    clean = true;
    for (const auto& e : fs::directory_iterator(root_)) clean &= !e.path().string().ends_with(".part");
    if (!clean) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(clean);
  // The upload never completed, so the target must still hold its former content and not "short".
  EXPECT_EQ(read("keep.txt"), "precious");
}

TEST_F(WebdavTest, CopyMoveRules) {
  Start(false);
  fs::create_directories(root_ + "/d/sub");
  put("a.txt", "a");
  put("b.txt", "b");
  // Without an Overwrite header the two methods differ: MOVE refuses an existing destination with
  // 412, while COPY replaces it and answers 204.
  EXPECT_EQ(curl("-X MOVE -H 'Destination: /dav/b.txt'", "/dav/a.txt"), "file already exists 412");
  EXPECT_EQ(curl("-X COPY -H 'Destination: /dav/b.txt'", "/dav/a.txt"), " 204");
  EXPECT_EQ(read("b.txt"), "a");
  // A folder copied into its own subtree would keep finding its own copy, hence the refusal.
  EXPECT_EQ(curl("-X COPY -H 'Destination: /dav/d/sub/x'", "/dav/d"), "webdav: forbidden 403");
  // The served root cannot be a destination, nor can a URL on another host: both answer 502.
  EXPECT_EQ(curl("-X MOVE -H 'Destination: /dav/'", "/dav/d/sub"), "webdav: invalid destination 502");
  EXPECT_EQ(curl("-X MOVE -H 'Destination: http://elsewhere/dav/c'", "/dav/a.txt"), "webdav: invalid destination 502");
  // The ".." steps stop at the served root, so the file ends up as c.txt inside it. The check on
  // the folder above shows that it did not land one level up.
  EXPECT_EQ(curl("-X MOVE -H 'Destination: /dav/../../c.txt' -H 'Overwrite: T'", "/dav/a.txt"), "Created 201");
  EXPECT_EQ(read("c.txt"), "a");
  EXPECT_FALSE(fs::exists(tmp_.path() + "/c.txt"));
  // LOCK on a missing file creates it; an existing one is not truncated.
  std::string headers = Shell("curl -s --max-time 10 -D - -o /dev/null -X LOCK --data-binary "
                              "'<?xml version=\"1.0\"?><D:lockinfo xmlns:D=\"DAV:\"><D:lockscope><D:exclusive/>"
                              "</D:lockscope><D:locktype><D:write/></D:locktype></D:lockinfo>' '" + url("/dav/new.txt") + "'");
  // The status is 201 because the lock created the file; locking an existing file answers 200.
  EXPECT_NE(headers.find(" 201"), std::string::npos) << headers;
  EXPECT_NE(headers.find("Lock-Token: <"), std::string::npos) << headers;
  EXPECT_TRUE(fs::exists(root_ + "/new.txt"));
  // The PUT does not present the token, so the lock just taken blocks it.
  EXPECT_EQ(curl("-X PUT --data-binary x", "/dav/new.txt"), "webdav: locked 423");
}

}  // namespace
}  // namespace webdav

namespace webdav {
namespace {

// The litmus WebDAV suites against the handler: every test passes.
class LitmusTest : public WebdavTest, public ::testing::WithParamInterface<bool> {};

// Runs once without and once with the access hook. Success is judged from the printed text alone,
// since the exit status is not looked at.
TEST_P(LitmusTest, Suites) {
  if (Shell("command -v litmus").empty()) GTEST_SKIP() << "litmus is not installed (scripts/install-deps installs it)";
  bool withHook = GetParam();
  Start(withHook);
  // One run per suite: litmus skips the suites after one that failed.
  std::string out;
  for (const char* suite : {"basic", "copymove", "props", "locks", "http"}) {
    // Started inside the temporary folder so that files litmus writes to its working directory are
    // removed with it. TESTS picks the single suite to run, and the login is added only when the
    // hook asks for one.
    out += Shell("cd " + tmp_.path() + " && TESTS=" + suite + " timeout 120 litmus " + url("/dav/") +
                 (withHook ? " u p" : "") + " 2>&1");
  }
  std::vector<std::string> failed;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    // " 4. put_get................. FAIL (reason)", after progress output ending in "\r"
    auto fail = line.find("FAIL");
    // Trace for the sample line: cutting at FAIL leaves " 4. put_get................. ", the first
    // ". " ends the number, and the name then stops at its first dot or space, giving "put_get". A
    // line with FAIL but no number before it is no test result and is skipped.
    if (fail == std::string::npos) continue;
    line = line.substr(0, fail);
    // A terminal would overwrite everything before the last carriage return, so only the text
    // after it belongs to the result.
    if (auto cr = line.rfind('\r'); cr != std::string::npos) line = line.substr(cr + 1);
    auto dot = line.find(". ");
    if (dot == std::string::npos) continue;
    std::string name = line.substr(dot + 2);
    failed.push_back(name.substr(0, name.find_first_of(". ")));
  }
  // Compares names and not just a count, so that the message shows which tests failed.
  EXPECT_EQ(failed, std::vector<std::string>{}) << out;
  // Every suite ran to its end without a warning.
  for (const char* suite : {"basic", "copymove", "props", "locks", "http"}) {
    // Searching for FAIL alone would also pass if a suite crashed or hit its time limit; the
    // summary line proves it reached the end.
    EXPECT_NE(out.find("<- summary for `" + std::string(suite) + "'"), std::string::npos) << suite << out;
  }
  EXPECT_EQ(out.find("WARNING"), std::string::npos) << out;
}

INSTANTIATE_TEST_SUITE_P(HookAndNone, LitmusTest, ::testing::Bool());

// A session of cadaver, the command-line WebDAV client, logging in from its .netrc.
// The preconditions standard clients send beside locks: If-None-Match on PUT, the If header on a
// new LOCK, and UNLOCK only on a resource the token locks. Tokens are URIs.
TEST_F(WebdavTest, PutLockAndUnlockPreconditions) {
  Start(false);
  put("a.txt", "old");
  // Asks with HEAD and returns the tag with its quotes, or "" if the response has none.
  auto etagOf = [&](const std::string& path) {
    std::string h = Shell("curl -s --max-time 10 -I '" + url(path) + "'");
    auto at = h.find("ETag: ");
    return at == std::string::npos ? std::string() : h.substr(at + 6, h.find('\r', at) - at - 6);
  };
  // Valid for the first three rows only because they are refused and leave the file as it is; the
  // fourth replaces the content.
  std::string etag = etagOf("/dav/a.txt");
  ASSERT_FALSE(etag.empty());
  const struct {
    std::string header, path, want, content;
  } puts[] = {
      {"If-None-Match: *", "/dav/a.txt", "Precondition Failed 412", "old"},
      {"If-None-Match: \"other\", " + etag, "/dav/a.txt", "Precondition Failed 412", "old"},
      {"If-None-Match: W/" + etag, "/dav/a.txt", "Precondition Failed 412", "old"},  // weak comparison
      {"If-None-Match: \"other\"", "/dav/a.txt", "Created 201", "new"},
      {"If-None-Match: *", "/dav/b.txt", "Created 201", "new"},
  };
  for (const auto& c : puts) {
    EXPECT_EQ(curl("-X PUT --data-binary new -H '" + c.header + "'", c.path), c.want) << c.header << " " << c.path;
    // Drops the 5 characters of "/dav/" to get the file name. The content is checked after a
    // refusal as well, because a 412 must not have written anything.
    EXPECT_EQ(read(c.path.substr(5)), c.content) << c.header << " " << c.path;
  }

  // Asks for an exclusive write lock and returns the response headers, which hold both the status
  // and the token.
  auto lock = [&](const std::string& args, const std::string& path) {
    return Shell("curl -s --max-time 10 -D - -o /dev/null -X LOCK " + args +
                 " --data-binary '<?xml version=\"1.0\"?><D:lockinfo xmlns:D=\"DAV:\"><D:lockscope><D:exclusive/>"
                 "</D:lockscope><D:locktype><D:write/></D:locktype></D:lockinfo>' '" + url(path) + "'");
  };
  // A new lock whose If header fails is not taken.
  EXPECT_NE(lock("-H 'If: ([\"stale\"])'", "/dav/a.txt").find(" 412"), std::string::npos);
  // Succeeds without a token, which shows that the refused LOCK above left no lock behind.
  EXPECT_EQ(curl("-X PUT --data-binary x", "/dav/a.txt"), "Created 201");
  // The tag is fetched anew, as the PUT just before replaced the content.
  std::string headers = lock("-H 'If: ([" + etagOf("/dav/a.txt") + "])'", "/dav/a.txt");
  EXPECT_NE(headers.find(" 200"), std::string::npos) << headers;
  auto at = headers.find("Lock-Token: <urn:uuid:");
  ASSERT_NE(at, std::string::npos) << headers;
  // "Lock-Token: " is 12 characters long, so the token keeps its angle brackets, the form that
  // both the If and the Lock-Token header expect.
  std::string token = headers.substr(at + 12, headers.find('\r', at) - at - 12);

  // Nor does it refresh a lock on b.txt; on a.txt it does.
  auto refresh = [&](const std::string& path) {
    // Having no body makes this LOCK a refresh; the token in the If header says which lock is
    // meant.
    return Shell("curl -s --max-time 10 -o /dev/null -w '%{http_code}' -X LOCK -H 'Timeout: Second-60' -H 'If: (" +
                 token + ")' '" + url(path) + "'");
  };
  // The same valid token fails on one path and works on the other, so the difference lies only in
  // the resource it is used on.
  EXPECT_EQ(refresh("/dav/b.txt"), "412");
  EXPECT_EQ(refresh("/dav/a.txt"), "200");

  // The token of a.txt does not unlock b.txt, nor is a.txt's lock ended by trying.
  EXPECT_EQ(curl("-X UNLOCK -H 'Lock-Token: " + token + "'", "/dav/b.txt"),
            "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
            "<D:error xmlns:D=\"DAV:\"><D:lock-token-matches-request-uri/></D:error> 409");
  // The 423 proves that the lock survived the failed UNLOCK. After the proper one the same PUT
  // goes through.
  EXPECT_EQ(curl("-X PUT --data-binary y", "/dav/a.txt"), "webdav: locked 423");
  EXPECT_EQ(curl("-X UNLOCK -H 'Lock-Token: " + token + "'", "/dav/a.txt"), " 204");
  EXPECT_EQ(curl("-X PUT --data-binary y", "/dav/a.txt"), "Created 201");
}

TEST_F(WebdavTest, CadaverSession) {
  if (Shell("command -v cadaver").empty()) GTEST_SKIP() << "cadaver is not installed (scripts/install-deps installs it)";
  Start(true);
  // Lies beside the served folder, so local.txt and got.txt are not visible through the server.
  std::string home = tmp_.path() + "/home";
  fs::create_directories(home);
  std::ofstream(home + "/.netrc") << "machine 127.0.0.1 login u password p\n";
  fs::permissions(home + "/.netrc", fs::perms::owner_read | fs::perms::owner_write);
  std::ofstream(home + "/local.txt") << "from cadaver\n";
  // One file passes through the whole script: uploaded as x.txt, copied to y.txt, moved to z.txt
  // and fetched as got.txt, so its text is checked at the end both on the server and locally.
  std::ofstream(home + "/script") << "mkcol d\nput local.txt d/x.txt\ncopy d/x.txt d/y.txt\n"
                                     "move d/y.txt d/z.txt\nlock d/x.txt\nunlock d/x.txt\n"
                                     "get d/z.txt got.txt\nrm d/x.txt\nls d\npropset d/z.txt color blue\n"
                                     "propget d/z.txt color\nlock d/z.txt\nshowlocks\nunlock d/z.txt\n"
                                     "propdel d/z.txt color\npropget d/z.txt color\nquit\n";
  std::string out = Shell("cd " + home + " && HOME=" + home + " timeout 60 cadaver " + url("/dav/") +
                          " < script 2>&1");
  std::size_t succeeded = 0;
  for (std::size_t at = out.find("succeeded."); at != std::string::npos; at = out.find("succeeded.", at + 1)) {
    ++succeeded;
  }
  // Sixteen commands come before quit. Thirteen report success in this wording; the two propget
  // and showlocks are judged by their own output below.
  EXPECT_EQ(succeeded, 13u) << out;
  EXPECT_EQ(out.find("failed"), std::string::npos) << out;
  EXPECT_NE(out.find("Value of color is: blue"), std::string::npos) << out;
  EXPECT_NE(out.find("Scope: exclusive  Type: write  Timeout: infinite"), std::string::npos) << out;
  EXPECT_NE(out.find("Could not fetch property: 404 Not Found"), std::string::npos) << out;  // after propdel
  EXPECT_NE(out.find("z.txt"), std::string::npos) << out;
  EXPECT_EQ(read("d/z.txt"), "from cadaver\n");
  EXPECT_FALSE(fs::exists(root_ + "/d/x.txt"));
  std::ifstream got(home + "/got.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(got), {}), "from cadaver\n");
}

}  // namespace
}  // namespace webdav

namespace webdav {
namespace {


// Dead properties live with the file: set and removed all or nothing, listed by allprop and
// propname, their values returned byte for byte with the namespaces they use, copied by COPY,
// kept by MOVE and by a PUT that replaces the content.
TEST_F(WebdavTest, DeadProperties) {
  Start(false);
  put("f.txt", "f");
  // The body travels in a file, since it may hold quotes or be tens of thousands of characters
  // long. The file is rewritten on each call and lies outside the served folder.
  auto send = [&](const std::string& method, const std::string& path, const std::string& body,
                  const std::string& headers = "") {
    std::ofstream(tmp_.path() + "/body") << body;
    return curl("-X " + method + " " + headers + " --data-binary @" + tmp_.path() + "/body", path);
  };
  // Declares the prefixes D and Q on the outermost element only, so a property value that uses Q
  // depends on a declaration outside itself.
  auto patch = [&](const std::string& path, const std::string& ops) {
    return send("PROPPATCH", path,
                "<?xml version=\"1.0\"?><D:propertyupdate xmlns:D=\"DAV:\" xmlns:Q=\"urn:q\">" + ops +
                    "</D:propertyupdate>");
  };
  auto find = [&](const std::string& path, const std::string& what) {
    return send("PROPFIND", path, "<?xml version=\"1.0\"?><D:propfind xmlns:D=\"DAV:\">" + what + "</D:propfind>",
                "-H 'Depth: 0'");
  };
  // Covers the hard cases in one value: text around elements, a prefix declared further out, an
  // escaped ampersand and an element with its own default namespace.
  const std::string mixed = "text <Q:em a=\"1\">mixed</Q:em> &amp; <x xmlns=\"urn:x\"/>more";
  std::string out = patch("/dav/f.txt", "<D:set><D:prop><Z:a xmlns:Z=\"urn:z\">plain</Z:a><Z:b xmlns:Z=\"urn:z\">" +
                                            mixed + "</Z:b></D:prop></D:set>");
  EXPECT_NE(out.find("<a xmlns=\"urn:z\"></a><b xmlns=\"urn:z\"></b></D:prop><D:status>HTTP/1.1 200 OK"),
            std::string::npos) << out;
  out = find("/dav/f.txt", "<D:prop><Z:a xmlns:Z=\"urn:z\"/><Z:b xmlns:Z=\"urn:z\"/><Z:none xmlns:Z=\"urn:z\"/></D:prop>");
  EXPECT_NE(out.find("<a xmlns=\"urn:z\">plain</a>"), std::string::npos) << out;
  // The start tag is left open in this check because it may carry extra namespace declarations,
  // which the value needs once it is taken out of the request.
  EXPECT_NE(out.find(">" + mixed + "</"), std::string::npos) << out;
  // The value, read back by a namespace-aware reader, means what it meant.
  auto doc = ParseXml(out.substr(0, out.rfind(' ')));
  ASSERT_TRUE(doc) << out;
  std::vector<std::string> names;
  // Pairs each namespace with its local name, so the checks do not depend on which prefixes the
  // answer uses.
  for (const XmlElement& e : doc->elements) names.push_back(e.ns + " " + e.local);
  EXPECT_NE(std::find(names.begin(), names.end(), "urn:q em"), names.end()) << out;
  EXPECT_NE(std::find(names.begin(), names.end(), "urn:x x"), names.end()) << out;
  EXPECT_NE(std::find(names.begin(), names.end(), "urn:z b"), names.end()) << out;
  EXPECT_NE(out.find("<none xmlns=\"urn:z\"></none></D:prop><D:status>HTTP/1.1 404"), std::string::npos) << out;

  // One property too large: nothing of the request is applied.
  out = patch("/dav/f.txt", "<D:remove><D:prop><Z:a xmlns:Z=\"urn:z\"/></D:prop></D:remove><D:set><D:prop>"
                            "<Z:c xmlns:Z=\"urn:z\">c</Z:c><Z:big xmlns:Z=\"urn:z\">" + std::string(40000, 'x') +
                            "</Z:big></D:prop></D:set>");
  // The property that fails gets 507; the others, though valid, get 424 because the request is
  // applied as a whole or not at all.
  EXPECT_NE(out.find("<big xmlns=\"urn:z\"></big></D:prop><D:status>HTTP/1.1 507"), std::string::npos) << out;
  EXPECT_NE(out.find("<a xmlns=\"urn:z\"></a><c xmlns=\"urn:z\"></c></D:prop><D:status>HTTP/1.1 424"), std::string::npos) << out;
  out = find("/dav/f.txt", "<D:allprop/>");
  // The removal of a came first in the refused request, so finding it here shows that no earlier
  // step was kept.
  EXPECT_NE(out.find("<a xmlns=\"urn:z\">plain</a>"), std::string::npos) << out;
  EXPECT_EQ(out.find("urn:z\">c<"), std::string::npos) << out;
  // Live properties stay protected.
  out = patch("/dav/f.txt", "<D:set><D:prop><D:getetag>x</D:getetag><Z:c xmlns:Z=\"urn:z\">c</Z:c></D:prop></D:set>");
  EXPECT_NE(out.find("cannot-modify-protected-property"), std::string::npos) << out;

  out = patch("/dav/f.txt", "<D:remove><D:prop><Z:a xmlns:Z=\"urn:z\"/></D:prop></D:remove>");
  EXPECT_NE(out.find("HTTP/1.1 200 OK"), std::string::npos) << out;
  out = find("/dav/f.txt", "<D:propname/>");
  EXPECT_NE(out.find("<b xmlns=\"urn:z\"></b>"), std::string::npos) << out;
  EXPECT_EQ(out.find("<a xmlns"), std::string::npos) << out;

  EXPECT_EQ(curl("-X COPY -H 'Destination: /dav/g.txt'", "/dav/f.txt"), "Created 201");
  EXPECT_EQ(curl("-X MOVE -H 'Destination: /dav/h.txt'", "/dav/g.txt"), "Created 201");
  out = find("/dav/h.txt", "<D:allprop/>");
  EXPECT_NE(out.find(">" + mixed + "</"), std::string::npos) << out;
  EXPECT_EQ(curl("-X PUT --data-binary new", "/dav/h.txt"), "Created 201");
  // The content is the new one while the property below is still the old one: a PUT replaces only
  // the former. By now the property has come through a COPY, a MOVE and this PUT.
  EXPECT_EQ(read("h.txt"), "new");
  out = find("/dav/h.txt", "<D:allprop/>");
  EXPECT_NE(out.find(">" + mixed + "</"), std::string::npos) << out;
  // A collection holds them too.
  fs::create_directories(root_ + "/d");
  out = patch("/dav/d", "<D:set><D:prop><Q:n>1</Q:n></D:prop></D:set>");
  EXPECT_NE(out.find("HTTP/1.1 200 OK"), std::string::npos) << out;
  EXPECT_NE(find("/dav/d", "<D:prop><Q:n xmlns:Q=\"urn:q\"/></D:prop>").find("<n xmlns=\"urn:q\">1</n>"), std::string::npos);
  // A listing reads each member's from the folder it lists, a link's from what it leads to.
  put("d/m.txt", "m");
  EXPECT_NE(patch("/dav/d/m.txt", "<D:set><D:prop><Q:n>2</Q:n></D:prop></D:set>").find("200 OK"), std::string::npos);
  // The target is relative to d, so the link leads to h.txt in the root, which still holds the
  // mixed value.
  fs::create_symlink("../h.txt", root_ + "/d/link.txt");
  out = send("PROPFIND", "/dav/d/", "<?xml version=\"1.0\"?><D:propfind xmlns:D=\"DAV:\"><D:allprop/></D:propfind>",
             "-H 'Depth: 1'");
  // One value from each source: 1 from the folder itself, 2 from its member m.txt, and the mixed
  // one through the link.
  for (const std::string& want : {std::string("<n xmlns=\"urn:q\">1</n>"), std::string("<n xmlns=\"urn:q\">2</n>"),
                                  ">" + mixed + "</"}) {
    EXPECT_NE(out.find(want), std::string::npos) << want << " in " << out;
  }
}

TEST_F(WebdavTest, PropfindProperties) {
  Start(false);
  fs::create_directories(root_ + "/d");
  fs::create_directories(root_ + "/.RecycleTrashBin");
  put("d/a&b.txt", "abcdefgh");
  put("d/x y?.txt", "");
  put("d/.DS_Store", "");
  // The server runs in this process, so the zone applies to it too. Dates formatted in local time
  // would not end in GMT.
  core::testing::ScopedTimeZone zone("Asia/Tokyo");
  // The body is put in single quotes for the shell, so props must not contain one.
  auto propfind = [&](const std::string& headers, const std::string& path, const std::string& props) {
    std::string body = "<?xml version=\"1.0\"?><D:propfind xmlns:D=\"DAV:\"><D:prop>" + props + "</D:prop></D:propfind>";
    return curl("-X PROPFIND " + headers + " --data-binary '" + body + "'", path);
  };
  std::string dir = propfind("-H 'Depth: 0'", "/dav/d", "<D:getcontentlength/><D:getetag/><D:displayname/>");
  // A folder's href gets a trailing slash even if the request had none. It has no length or ETag,
  // so these two go into a second propstat with 404, after the one with the properties found.
  EXPECT_EQ(dir,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?><D:multistatus xmlns:D=\"DAV:\"><D:response>"
            "<D:href>/dav/d/</D:href><D:propstat><D:prop><D:displayname>d</D:displayname></D:prop>"
            "<D:status>HTTP/1.1 200 OK</D:status></D:propstat><D:propstat><D:prop><D:getcontentlength>"
            "</D:getcontentlength><D:getetag></D:getetag></D:prop><D:status>HTTP/1.1 404 Not Found</D:status>"
            "</D:propstat></D:response></D:multistatus> 207");

  std::string listing = propfind("-H 'Depth: 1'", "/dav/d/", "<D:displayname/>");
  // An href is percent-encoded and then escaped for XML: "&" needs only the second and becomes
  // "&amp;", while the space and "?" become %20 and %3F. The display name is escaped for XML only.
  EXPECT_NE(listing.find("<D:href>/dav/d/a&amp;b.txt</D:href><D:propstat><D:prop><D:displayname>a&amp;b.txt"),
            std::string::npos) << listing;
  EXPECT_NE(listing.find("<D:href>/dav/d/x%20y%3F.txt</D:href>"), std::string::npos) << listing;
  EXPECT_EQ(listing.find(".DS_Store"), std::string::npos) << listing;
  EXPECT_EQ(propfind("-H 'Depth: 1'", "/dav/", "<D:displayname/>").find("RecycleTrashBin"), std::string::npos);
  EXPECT_TRUE(propfind("", "/dav/d/.DS_Store", "<D:displayname/>").ends_with(" 405"));

  // Content-hash ETags on request, and the dates in GMT whatever the local zone.
  std::string hashed = propfind("-H 'Depth: 0' -H 'Etag-Type: md5' -H 'Range: bytes=0-3'", "/dav/d/a&b.txt",
                                "<D:getetag/><D:getlastmodified/><D:creationdate/>");
  // The range limits the hash to the first 4 of the file's 8 bytes, "abcd". Unlike an ordinary
  // tag, the hash is not quoted.
  EXPECT_NE(hashed.find("<D:getetag>e2fc714c4727ee9395f324cd2e7f331f</D:getetag>"), std::string::npos) << hashed;
  EXPECT_NE(hashed.find(" GMT</D:getlastmodified>"), std::string::npos) << hashed;
  EXPECT_NE(hashed.find("<D:creationdate></D:creationdate></D:prop><D:status>HTTP/1.1 404"), std::string::npos);
  std::string plain = propfind("-H 'Etag-Type: crc32'", "/dav/d/a&b.txt", "<D:getetag/>");
  // A hash type the server does not offer is no error: the answer holds the ordinary quoted tag.
  EXPECT_NE(plain.find("<D:getetag>\""), std::string::npos) << plain;

  // Bodies: empty is allprop; bad ones are 400.
  EXPECT_NE(curl("-X PROPFIND -H 'Depth: 0'", "/dav/d/a&b.txt").find("<D:getcontentlength>8<"), std::string::npos);
  EXPECT_EQ(curl("-X PROPFIND --data-binary '<?xml version=\"1.0\"?>'", "/dav/d"), "webdav: invalid propfind 400");
  EXPECT_EQ(propfind("", "/dav/d", ""), "prop must not be empty 400");
  EXPECT_EQ(curl("-X PROPFIND --data-binary '<D:propfind xmlns:D=\"DAV:\"><D:allprop/><D:prop><D:getetag/>"
                 "</D:prop></D:propfind>'", "/dav/d"),
            "webdav: invalid propfind 400");
  EXPECT_EQ(curl("-X PROPFIND -H 'Depth: 2'", "/dav/d"), "webdav: invalid depth 400");
  // One byte over the limit is the smallest body that has to be refused.
  std::string big(kMaxXmlBody + 1, ' ');
  put("big.xml", big);
  EXPECT_TRUE(curl("-X PROPFIND --data-binary @" + root_ + "/big.xml", "/dav/d").ends_with(" 413"));

  // Live properties are protected; nothing else can be stored.
  std::string patched = curl("-X PROPPATCH --data-binary '<D:propertyupdate xmlns:D=\"DAV:\"><D:set><D:prop>"
                             "<D:getetag>x</D:getetag><z:a xmlns:z=\"urn:z\">1</z:a></D:prop></D:set>"
                             "</D:propertyupdate>'", "/dav/d/a&b.txt");
  // The protected property gets 403 with the reason, and the valid one beside it 424, since one
  // refusal stops the whole request.
  EXPECT_EQ(patched,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?><D:multistatus xmlns:D=\"DAV:\"><D:response>"
            "<D:href>/dav/d/a&amp;b.txt</D:href><D:propstat><D:prop><D:getetag></D:getetag></D:prop>"
            "<D:status>HTTP/1.1 403 Forbidden</D:status><D:error><D:cannot-modify-protected-property "
            "xmlns:D=\"DAV:\"/></D:error></D:propstat><D:propstat><D:prop><a xmlns=\"urn:z\"></a></D:prop>"
            "<D:status>HTTP/1.1 424 Failed Dependency</D:status></D:propstat></D:response></D:multistatus> 207");
}

}  // namespace
}  // namespace webdav

namespace webdav {
namespace {

// A listing larger than what is made before sending goes out chunked while it is made, and
// arrives whole and well-formed; a small one still goes out at once with its length.
TEST_F(WebdavTest, PropfindStreamsLargeListing) {
  Start(false);
  fs::create_directories(root_ + "/big/sub");
  // Together about 240,000 bytes, well over the 64 KiB that are made before sending starts.
  const int files = 300;  // about 800 bytes of answer each
  for (int i = 0; i < files; ++i) put("big/" + std::string(60, 'n') + std::to_string(i) + ".txt", "x");
  put("big/sub/inner.txt", "y");
  std::string headers = tmp_.path() + "/headers";
  std::string body = Shell("curl -s --max-time 20 -X PROPFIND -H 'Depth: infinity' -D " + headers + " '" +
                           url("/dav/big/") + "'");
  std::ifstream in(headers);
  std::string head((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(head.find("207 Multi-Status"), std::string::npos) << head;
  EXPECT_NE(head.find("Transfer-Encoding: chunked"), std::string::npos) << head;
  // Twice the 64 KiB limit, so much of the body was made after the headers had gone out.
  ASSERT_GT(body.size(), 128u * 1024);
  auto doc = ParseXml(body);
  ASSERT_TRUE(doc) << doc.error().text();
  std::size_t responses = 0;
  // Counts only the root's direct children, which are given as indexes into the document. A
  // listing with a lost or repeated entry misses the total of 303.
  for (std::size_t i : doc->root().children) responses += doc->at(i).local == "response";
  EXPECT_EQ(responses, files + 3u);  // the folder, its files, sub and sub's file
  EXPECT_NE(body.find("<D:href>/dav/big/sub/inner.txt</D:href>"), std::string::npos);
  // The closing tags come last, so their presence shows that the stream was finished and not cut
  // off.
  EXPECT_TRUE(body.ends_with("</D:response></D:multistatus>"));

  std::string small = Shell("curl -s --max-time 10 -X PROPFIND -H 'Depth: 1' -D - -o /dev/null '" +
                            url("/dav/big/sub/") + "'");
  EXPECT_NE(small.find("Content-Length: "), std::string::npos) << small;
}

// Clients that stop reading a large answer hold no thread of the blocking pool: with more of
// them than the pool has threads, another PROPFIND is still answered.
TEST_F(WebdavTest, PropfindStalledClientsHoldNoPoolThread) {
  Start(false);
  fs::create_directories(root_ + "/big");
  for (int i = 0; i < 3000; ++i) put("big/" + std::string(60, 'n') + std::to_string(i) + ".txt", "x");
  int port = std::stoi(url("").substr(url("").rfind(':') + 1));
  std::string request = "PROPFIND /dav/big/ HTTP/1.1\r\nHost: 127.0.0.1\r\nDepth: 1\r\nContent-Length: 0\r\n\r\n";
  // Keeps the sockets open until the test ends; a closed one would free the server from waiting
  // and prove nothing. Being local, they close before the fixture stops the server.
  std::vector<core::UniqueFd> stalled;
  for (int i = 0; i < 24; ++i) {
    core::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // Set before connecting, because the receive buffer decides the window the connection starts
    // with.
    int small = 4096;  // a small window, so that the answer backs up into the server at once
    ::setsockopt(fd.Get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // MSG_NOSIGNAL makes a connection closed by the server a failed check instead of a signal that
    // ends the test process.
    ASSERT_EQ(::send(fd.Get(), request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    stalled.push_back(std::move(fd));
  }
  put("one.txt", "1");
  // Nothing has read from the stalled connections up to here. If they held all threads, curl would
  // run into its time limit and print no 207.
  EXPECT_TRUE(curl("-X PROPFIND -H 'Depth: 0' -o /dev/null", "/dav/one.txt").ends_with(" 207"));
}

}  // namespace
}  // namespace webdav

namespace webdav {
namespace {

// The served folder, except that listing a directory fails after a given number of members: a
// PROPFIND failing early or late in its answer.
class FailingListFS : public http_utils::FileSystem {
 public:
  // The count says how many calls to Next succeed in each listing before one fails.
  FailingListFS(std::shared_ptr<http_utils::FileSystem> fs, int members) : fs_(std::move(fs)), members_(members) {}

  std::string Bin() const override { return fs_->Bin(); }
  core::Result<void> HideFile(std::string_view n) override { return fs_->HideFile(n); }
  bool IsCrossDeviceRenameErr(const core::Error& e) const override { return fs_->IsCrossDeviceRenameErr(e); }
  core::Result<void> Mkdir(std::string_view n, unsigned p) override { return fs_->Mkdir(n, p); }
  core::Result<std::unique_ptr<http_utils::File>> OpenFile(std::string_view n, int f, unsigned p) override {
    return fs_->OpenFile(n, f, p);
  }
  core::Result<std::unique_ptr<http_utils::PendingFile>> CreatePending(std::string_view n, unsigned p) override {
    return fs_->CreatePending(n, p);
  }
  core::Result<void> RemoveAll(std::string_view n) override { return fs_->RemoveAll(n); }
  core::Result<void> Rename(std::string_view a, std::string_view b) override { return fs_->Rename(a, b); }
  core::Result<http_utils::FileInfo> Stat(std::string_view n) override { return fs_->Stat(n); }
  // An error from the wrapped file system is passed on as it is; a listing that opens is wrapped
  // with a fresh counter, so one listing does not use up another's members.
  core::Result<std::unique_ptr<http_utils::DirListing>> ListDir(std::string_view n) override {
    auto listing = fs_->ListDir(n);
    if (!listing) return listing;
    return std::make_unique<Failing>(std::move(*listing), members_);
  }

 private:
  // Owns the real listing and passes its entries on until the counter runs out.
  class Failing : public http_utils::DirListing {
   public:
    Failing(std::unique_ptr<http_utils::DirListing> inner, int left) : inner_(std::move(inner)), left_(left) {}
    core::Result<bool> Next(http_utils::DirEntry& entry) override {
      // With 3, the calls see 3, 2 and 1 and reach the real listing; the fourth sees 0 and fails.
      // A listing that is over before the count runs out does not fail.
      if (left_-- == 0) return std::unexpected(core::Error(core::ErrorKind::kInternal, "readdirent: input/output error"));
      return inner_->Next(entry);
    }

   private:
    std::unique_ptr<http_utils::DirListing> inner_;
    int left_;
  };

  std::shared_ptr<http_utils::FileSystem> fs_;
  int members_;
};

// A listing failing before its first 64 KiB are made is a plain 500 with the error; failing after
// the 207 went out, it ends the connection with the body cut short.
TEST_F(WebdavTest, PropfindFailingListing) {
  Start(false);
  fs::create_directories(root_ + "/big");
  for (int i = 0; i < 300; ++i) put("big/" + std::string(60, 'n') + std::to_string(i) + ".txt", "x");
  // Keeps the real folder, so each case wraps it directly and not the wrapper of the case before.
  auto dir = handler_.FileSystem;
  // At about 800 bytes an entry, 3 members make some 2,400 bytes, so nothing has been sent and the
  // status can still become 500. 250 members make about 200,000, past the 64 KiB after which the
  // 207 is already out.
  const struct {
    int members;
    std::string want;  // the start of what curl prints
  } cases[] = {
      {3, "readdirent: input/output error 500"},
      {250, "<?xml"},
  };
  for (const auto& c : cases) {
    handler_.FileSystem = std::make_shared<FailingListFS>(dir, c.members);
    // Prints curl's exit code after the status, because a cut body still has status 207 and only
    // the exit code tells it from a complete one.
    std::string out = Shell("curl -s --max-time 10 -X PROPFIND -H 'Depth: 1' -w ' %{http_code}' '" +
                            url("/dav/big/") + "'; echo \" exit=$?\"");
    EXPECT_TRUE(out.starts_with(c.want)) << c.members << ": " << out.substr(0, 200);
    if (c.members == 250) {
      EXPECT_NE(out.find(" 207 exit=18"), std::string::npos) << out.substr(out.size() - 200);  // partial body
      // A missing end tag lets a client see that the list is incomplete.
      EXPECT_EQ(out.find("</D:multistatus>"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace webdav
