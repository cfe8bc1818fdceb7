// Raw downloads from the daemon's file service as browsers and the standard tools take them:
// files with their Content-Disposition, and folders packed in every archive format, opened by
// unzip, bsdtar, tar with gzip, bzip2, xz and lz4, and Python's Snappy framing decoder.
#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>

#include "daemon_harness.h"
#include "service_listing.h"
#include "testing/util.h"

namespace tarnwell_test {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using core::testing::Shell;

std::string quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void put(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

// Entry name -> content ("/" for a folder) of an extracted tree.
std::map<std::string, std::string> treeOf(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    std::string name = fs::relative(it->path(), dir).string();
    out[name] = it->is_directory() ? "/" : slurp(it->path());
  }
  return out;
}

struct Download {
  int status = 0;
  std::string headers;  // lower-cased names
  fs::path body;
  std::string header(const std::string& name) const {
    auto at = headers.find("\n" + name + ": ");
    if (at == std::string::npos) return "";
    at += name.size() + 3;
    return headers.substr(at, headers.find('\r', at) - at);
  }
};

class RawDownload : public ::testing::Test {
 protected:
  void SetUp() override {
    d_.Setup(d_.dataDir.string());
    folder_ = d_.root / "shared";
    work_ = d_.root / "work";
    fs::create_directories(work_);
    // A tree with what an archive must leave out: a skip-file, a rule-refused file, a link out of
    // the folder, a linked folder; and a linked file, which is packed with its target's content.
    put(folder_ / "docs/a.txt", "hello\n");
    put(folder_ / "docs/my file.txt", "spaced\n");
    put(folder_ / "photos/a.jpg", std::string(3000, '\xd8'));
    put(folder_ / "photos/b+c.jpg", "plus");
    put(folder_ / "photos/pic.png", std::string(5000, 'p'));
    put(folder_ / "photos/notes.txt", std::string(200000, 'n'));
    put(folder_ / "photos/sub/deep.bin", std::string(70000, '\x01') + "end");
    put(folder_ / "photos/sub/\xc3\xa9t\xc3\xa9.txt", "summer");
    put(folder_ / "photos/.DS_Store", "finder");
    put(folder_ / "photos/secret/plan.txt", "hidden");
    fs::create_directories(folder_ / "photos/empty");
    fs::create_symlink("/etc", folder_ / "photos/outside");
    fs::create_symlink("../docs", folder_ / "photos/docs-link");
    fs::create_symlink("../docs/a.txt", folder_ / "photos/a-link.txt");

    std::string port = PublishFolder(d_, d_.StartAndWait(), folder_, "shared");
    ASSERT_FALSE(port.empty());
    port_ = std::stoi(port);

    auto settings = json::parse(get("/api/settings").body).as_object();
    settings["rules"] = json::array{json::object{{"regex", false}, {"allow", false}, {"path", "/photos/secret"}}};
    ASSERT_EQ(send("PUT", "/api/settings", json::serialize(settings)).status, 200);
  }
  void TearDown() override {
    if (HasFailure()) {
      std::string log = d_.Stderr(0);
      std::cerr << "daemon log (end):\n" << log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
    }
    d_.KillAll();
  }

  HttpAnswer get(const std::string& target) { return send("GET", target, ""); }
  HttpAnswer send(const std::string& method, const std::string& target, const std::string& body) {
    return HttpExchange(port_, method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                                   "Content-Type: application/json\r\nContent-Length: " +
                                   std::to_string(body.size()) + "\r\n\r\n" + body)
        .value_or(HttpAnswer{});
  }
  // Downloads target with curl into a file of the work folder.
  Download fetch(const std::string& target, const std::string& extra = "") {
    Download d;
    d.body = work_ / ("body" + std::to_string(++fetches_));
    fs::path head = work_ / "head";
    std::string status = Shell("curl -sS --max-time 60 --path-as-is -D " + head.string() + " -o " + d.body.string() +
                               " -w '%{http_code}' " + extra + " " +
                               quote("http://127.0.0.1:" + std::to_string(port_) + target) + " 2>&1");
    d.status = std::atoi(status.c_str());
    if (d.status == 0) ADD_FAILURE() << target << ": " << status;
    d.headers = "\n" + slurp(head);
    for (std::size_t i = 0; i < d.headers.size() && d.headers[i] != '\r';) {
      std::size_t colon = d.headers.find(':', i);
      for (std::size_t k = i; k < colon && k < d.headers.size(); ++k) d.headers[k] = static_cast<char>(std::tolower(d.headers[k]));
      i = d.headers.find('\n', colon);
      if (i == std::string::npos) break;
      ++i;
    }
    return d;
  }
  // Extracts an archive with cmd (given the archive's path and the target folder) and returns
  // its tree; the command's output on failure goes to the test log.
  std::map<std::string, std::string> extract(const std::string& cmd, const fs::path& archive) {
    fs::path out = work_ / ("x" + std::to_string(++fetches_));
    fs::create_directories(out);
    std::string result = Shell("cd " + out.string() + " && (" + cmd + ") < " + archive.string() + " 2>&1; echo rc=$?");
    EXPECT_TRUE(result.ends_with("rc=0\n")) << cmd << ": " << result;
    return treeOf(out);
  }

  // What the folder photos packs into, named from the served folder's root.
  std::map<std::string, std::string> photosTree() const {
    return {{"photos", "/"},
            {"photos/a.jpg", std::string(3000, '\xd8')},
            {"photos/b+c.jpg", "plus"},
            {"photos/pic.png", std::string(5000, 'p')},
            {"photos/notes.txt", std::string(200000, 'n')},
            {"photos/sub", "/"},
            {"photos/sub/deep.bin", std::string(70000, '\x01') + "end"},
            {"photos/sub/\xc3\xa9t\xc3\xa9.txt", "summer"},
            {"photos/empty", "/"},
            {"photos/a-link.txt", "hello\n"}};
  }

  DaemonRoot d_;
  fs::path folder_, work_;
  int port_ = 0;
  int fetches_ = 0;
};

// Every format, checked by its own tool and unpacked: the entries are the tree's, byte for byte,
// without what the rules, the skip table and the links leave out.
TEST_F(RawDownload, EveryFormatHoldsTheTree) {
  struct Case {
    std::string algo, name, check, unpack;
  };
  const std::string snappy = TARNWELL_SOURCE_DIR "/tests/snappy_unframe.py";
  const Case cases[] = {
      {"", "photos.zip", "unzip -tq /dev/stdin", "bsdtar -xf -"},
      {"zip", "photos.zip", "bsdtar -tf -", "bsdtar -xf -"},
      {"true", "photos.zip", "bsdtar -tf -", "bsdtar -xf -"},
      {"tar", "photos.tar", "tar -tf -", "tar -xf -"},
      {"targz", "photos.tar.gz", "gzip -t", "tar -xzf -"},
      {"tarbz2", "photos.tar.bz2", "bzip2 -t", "tar -xjf -"},
      {"tarxz", "photos.tar.xz", "xz -t", "tar -xJf -"},
      {"tarlz4", "photos.tar.lz4", "lz4 -t", "tar -I lz4 -xf -"},
      {"tarsz", "photos.tar.sz", snappy + " | tar -tf -", snappy + " | tar -xf -"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.algo);
    Download got = fetch("/api/raw/photos" + (c.algo.empty() ? std::string() : "?algo=" + c.algo));
    ASSERT_EQ(got.status, 200) << slurp(got.body);
    EXPECT_EQ(got.header("content-disposition"), "attachment; filename*=utf-8''" + c.name);
    std::string checked = Shell("(" + c.check + ") < " + got.body.string() + " >/dev/null 2>&1; echo $?");
    EXPECT_EQ(checked, "0\n") << c.check;
    EXPECT_EQ(extract(c.unpack, got.body), photosTree());
  }
  // unzip reads the zip on its own too (a real file, not a pipe).
  Download zip = fetch("/api/raw/photos?algo=zip");
  std::string tested = Shell("unzip -t " + zip.body.string() + " 2>&1; echo rc=$?");
  EXPECT_TRUE(tested.ends_with("rc=0\n")) << tested;
  EXPECT_NE(tested.find("No errors detected"), std::string::npos) << tested;
}

// Already-compressed types are stored, the rest deflated.
TEST_F(RawDownload, ZipStoresCompressedTypes) {
  Download zip = fetch("/api/raw/photos?algo=zip");
  std::string listing = Shell("unzip -v " + zip.body.string());
  auto methodOf = [&](const std::string& entry) {
    for (std::size_t at = 0; (at = listing.find('\n', at)) != std::string::npos; ++at) {
      std::size_t end = listing.find('\n', at + 1);
      std::string line = listing.substr(at + 1, end - at - 1);
      if (line.ends_with(" " + entry)) {
        std::istringstream words(line);
        std::string length, method;
        words >> length >> method;
        return method;
      }
    }
    return std::string("absent");
  };
  EXPECT_EQ(methodOf("photos/pic.png"), "Stored") << listing;
  EXPECT_EQ(methodOf("photos/a.jpg"), "Stored") << listing;
  EXPECT_EQ(methodOf("photos/notes.txt"), "Defl:N") << listing;
}

// "files" picks entries inside the folder; "+" arrives escaped and stays a plus sign. Names that
// climb out stay inside, ".." hidden behind backslashes is dropped, and a missing name ends the
// archive there, properly terminated.
TEST_F(RawDownload, FilesArgument) {
  struct Case {
    std::string files;
    std::map<std::string, std::string> tree;
  };
  // tar makes the folders above an entry itself: they are in every unpacked tree.
  const std::string jpg(3000, '\xd8');
  const Case cases[] = {
      {"a.jpg,b%2Bc.jpg", {{"photos", "/"}, {"photos/a.jpg", jpg}, {"photos/b+c.jpg", "plus"}}},
      {"sub/../../../docs/a.txt,b%2Bc.jpg", {}},  // cleaned to /photos/docs/a.txt: missing
      {"b%2Bc.jpg,..%5C..%5Cdocs%5Ca.txt,nothing.txt,a.jpg", {{"photos", "/"}, {"photos/b+c.jpg", "plus"}}},
      {"%2Fsub%2F%2Fdeep.bin",
       {{"photos", "/"}, {"photos/sub", "/"}, {"photos/sub/deep.bin", std::string(70000, '\x01') + "end"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.files);
    Download tar = fetch("/api/raw/photos?algo=tar&files=" + c.files);
    ASSERT_EQ(tar.status, 200);
    EXPECT_EQ(extract("tar -xf -", tar.body), c.tree);
  }
  Download zip = fetch("/api/raw/photos?files=a.jpg,b%2Bc.jpg");
  EXPECT_EQ(zip.header("content-disposition"), "attachment; filename*=utf-8''photos.zip");
  std::string names = Shell("bsdtar -tf " + zip.body.string());
  EXPECT_EQ(names, "photos/a.jpg\nphotos/b+c.jpg\n");
  // A zip cut short by a missing name still ends with its central directory.
  Download cut = fetch("/api/raw/photos?files=b%2Bc.jpg,nothing.txt,a.jpg");
  std::string tested = Shell("unzip -t " + cut.body.string() + " 2>&1; echo rc=$?");
  EXPECT_TRUE(tested.ends_with("rc=0\n")) << tested;
  EXPECT_EQ(Shell("bsdtar -tf " + cut.body.string()), "photos/b+c.jpg\n");
  // The whole served folder has no name of its own in its entries.
  Download all = fetch("/api/raw/?algo=tar");
  EXPECT_EQ(all.header("content-disposition"), "attachment; filename*=utf-8''shared.tar");
  auto whole = extract("tar -xf -", all.body);
  EXPECT_EQ(whole["docs/my file.txt"], "spaced\n");
  EXPECT_EQ(whole["photos/notes.txt"], std::string(200000, 'n'));
}

// Answers that are not archives: bad arguments, refused and missing paths, no permission.
TEST_F(RawDownload, Refusals) {
  struct Case {
    std::string target;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"/api/raw/photos?algo=rar", 500, "format not implemented"},
      {"/api/raw/photos?files=a%25zz", 500, ""},
      {"/api/raw/nothing.txt", 404, ""},
      {"/api/raw/photos/secret/plan.txt", 403, ""},
      {"/api/raw/photos/.DS_Store", 403, ""},
      {"/api/raw/photos/outside/passwd", 403, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    auto got = get(c.target);
    EXPECT_EQ(got.status, c.status) << got.body;
    if (!c.body.empty()) {
      EXPECT_EQ(got.body, c.body);
    }
  }
  EXPECT_NE(get("/api/raw/photos?files=a%25zz").body.find("invalid URL escape"), std::string::npos);

  auto user = json::parse(get("/api/users/1").body).as_object();
  user["perm"].as_object()["download"] = false;
  json::object update{{"what", "user"}, {"which", json::array{"perm"}}, {"data", user}};
  ASSERT_EQ(send("PUT", "/api/users/1", json::serialize(update)).status, 200);
  for (std::string target : {"/api/raw/docs/a.txt", "/api/raw/photos", "/api/raw/nothing.txt"}) {
    auto got = get(target);
    EXPECT_EQ(got.status, 202) << target;
    EXPECT_EQ(got.body, "202 Accepted") << target;
  }
}

// A file's bytes: attachment under its escaped name, or inline; ranges and conditions as any
// served file.
TEST_F(RawDownload, Files) {
  Download a = fetch("/api/raw/docs/a.txt");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(slurp(a.body), "hello\n");
  EXPECT_EQ(a.header("content-disposition"), "attachment; filename*=utf-8''a.txt");
  EXPECT_EQ(fetch("/api/raw/docs/a.txt?inline=true").header("content-disposition"), "inline");
  EXPECT_EQ(fetch("/api/raw/docs/my%20file.txt").header("content-disposition"),
            "attachment; filename*=utf-8''my%20file.txt");
  EXPECT_EQ(fetch("/api/raw/photos/sub/%C3%A9t%C3%A9.txt").header("content-disposition"),
            "attachment; filename*=utf-8''%C3%A9t%C3%A9.txt");
  Download range = fetch("/api/raw/docs/a.txt", "-r 1-3");
  EXPECT_EQ(range.status, 206);
  EXPECT_EQ(slurp(range.body), "ell");
  Download again = fetch("/api/raw/docs/a.txt", "-H " + quote("If-Modified-Since: " + a.header("last-modified")));
  EXPECT_EQ(again.status, 304);
  // A link to a file inside is served; the file through the linked folder too.
  EXPECT_EQ(slurp(fetch("/api/raw/photos/docs-link/a.txt").body), "hello\n");
}

// The peer route: only with the peer credentials.
TEST_F(RawDownload, PeerRoute) {
  auto none = get("/p2p/api/raw/docs/a.txt");
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(none.body, "");
  auto peer = json::parse(get("/api/mobile/p2p-peer-id").body).as_object();
  std::string user(peer["username"].as_string()), password(peer["password"].as_string());
  ASSERT_FALSE(user.empty());
  Download got = fetch("/p2p/api/raw/docs/a.txt", "-u " + quote(user + ":" + password));
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(slurp(got.body), "hello\n");
  Download archive = fetch("/p2p/api/raw/docs?algo=tar", "-u " + quote(user + ":" + password));
  EXPECT_EQ(extract("tar -xf -", archive.body),
            (std::map<std::string, std::string>{{"docs", "/"}, {"docs/a.txt", "hello\n"}, {"docs/my file.txt", "spaced\n"}}));
}

// Whether any process holds path open.
bool heldOpen(const fs::path& path) {
  std::error_code ec;
  for (const auto& proc : fs::directory_iterator("/proc", ec)) {
    for (const auto& fd : fs::directory_iterator(proc.path() / "fd", ec)) {
      if (fs::read_symlink(fd.path(), ec) == path) return true;
    }
  }
  return false;
}

// A client that leaves half way through a large archive: the producer stops at its next write
// and lets the file go; the service goes on serving.
TEST_F(RawDownload, ClientLeavesHalfWay) {
  fs::path big = folder_ / "big/zeros.bin";
  fs::create_directories(big.parent_path());
  { std::ofstream(big, std::ios::binary); }
  fs::resize_file(big, 1ull << 30);  // sparse: reading it costs no disk
  for (std::string algo : {"tar", "targz"}) {
    SCOPED_TRACE(algo);
    std::optional<RawConn> conn = RawConn::Tcp(port_);
    ASSERT_TRUE(conn->connected());
    conn->Send("GET /api/raw/big?algo=" + algo + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    ASSERT_TRUE(WaitFor([&] { return heldOpen(big); })) << "the archive never opened the file";
    conn.reset();  // closes unread
    EXPECT_TRUE(WaitFor([&] { return !heldOpen(big); }, std::chrono::seconds(30)))
        << "the producer kept the file open";
  }
  EXPECT_EQ(slurp(fetch("/api/raw/docs/a.txt").body), "hello\n");
}

}  // namespace
}  // namespace tarnwell_test
