/*
 * Tests ServeContent over real HTTP: a TestServer opens files from a temporary directory and hands
 * them to ServeContent, and the curl program fetches them through a shell. The fixture creates a
 * small dated file and an empty one for each test, and its handler takes an optional ETag from the
 * query string. The curl helper splits the printed reply into status, headers and body, which the
 * tests compare with exact values.
 */
#include "http_utils/serve_content.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "http_utils/os_file.h"
#include "http_utils/reply.h"
#include "testing/http_server.h"
#include "testing/util.h"

namespace http_utils {
namespace {

struct CurlReply {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

// Runs curl with args against url and splits what it printed with -i.
CurlReply curl(const std::string& args, const std::string& url) {
  // The quotes around url keep the shell away from characters such as "?"; args is pasted in as it
  // stands, so callers quote their own header values.
  std::string out = core::testing::Shell("curl -s -i --max-time 10 " + args + " '" + url + "'");
  CurlReply reply;
  std::size_t end = out.find("\r\n\r\n");
  // Without a complete header block, for instance when the connection is refused, status stays 0
  // and the status checks fail.
  if (end == std::string::npos) return reply;
  std::istringstream head(out.substr(0, end));
  std::string line;
  std::getline(head, line);
  // From "HTTP/1.1 206 Partial Content" the text after the first space is taken, and atoi stops at
  // the next one, giving 206.
  reply.status = std::atoi(line.substr(line.find(' ') + 1).c_str());
  while (std::getline(head, line)) {
    // getline removes the line feed but leaves the carriage return, which would otherwise end up
    // in the header value.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Skips the colon and the space after it. A repeated header keeps its last value.
    reply.headers[name] = line.substr(colon + 2);
  }
  reply.body = out.substr(end + 4);
  return reply;
}

class ServeContentTest : public ::testing::Test {
 protected:
  ServeContentTest()
      : server_([this](http_server::Request& req, http_server::Response& resp) -> boost::asio::awaitable<void> {
          std::string path = dir_.path() + req.Path();
          int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
          if (fd < 0) {
            Error(resp, "open " + path + ": no such file", 404);
            co_return;
          }
          auto file = std::make_unique<OsFile>(fd, path);
          auto info = file->Stat();
          // Has to precede ServeContent, which evaluates the tag conditions against this header.
          // Tests write the tag's double quotes as %22 in the URL.
          if (req.HasQuery("etag")) resp.Header().Set("ETag", req.Query("etag"));
          ServeContent(req, resp, req.Path(), *info, std::move(file));
          co_return;
        }) {
    write("ten.txt", "0123456789");
    // The first entry is the access time, the second the modification time. Fixing it gives the
    // Last-Modified and date tests a known value.
    timespec times[2] = {{784111777, 0}, {784111777, 0}};  // Sun, 06 Nov 1994 08:49:37 GMT
    ::utimensat(AT_FDCWD, (dir_.path() + "/ten.txt").c_str(), times, 0);
    write("empty", "");
  }

  void write(const std::string& name, const std::string& data) {
    // The temporary stream is closed at the end of the statement, so the data is in the file
    // before a request can ask for it.
    std::ofstream(dir_.path() + "/" + name, std::ios::binary) << data;
  }
  std::string url(const std::string& path) { return server_.Url() + path; }

  core::testing::TempDir dir_;
  // Declared after dir_, so the directory exists before the server starts and outlives it; the
  // handler reaches dir_ through this.
  http_server::testing::TestServer server_;
};

TEST_F(ServeContentTest, WholeFileAndHead) {
  auto get = curl("", url("/ten.txt"));
  EXPECT_EQ(get.status, 200);
  EXPECT_EQ(get.body, "0123456789");
  EXPECT_EQ(get.headers["content-type"], "text/plain; charset=utf-8");
  EXPECT_EQ(get.headers["content-length"], "10");
  EXPECT_EQ(get.headers["accept-ranges"], "bytes");
  EXPECT_EQ(get.headers["last-modified"], "Sun, 06 Nov 1994 08:49:37 GMT");

  // With -I curl sends HEAD, which must announce the same headers as GET without the body.
  auto head = curl("-I", url("/ten.txt"));
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  for (const char* h : {"content-type", "content-length", "accept-ranges", "last-modified"}) {
    EXPECT_EQ(head.headers[h], get.headers[h]) << h;
  }

  auto empty = curl("", url("/empty"));  // no extension: sniffed
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.headers["content-type"], "text/plain; charset=utf-8");
  EXPECT_EQ(empty.body, "");
}

TEST_F(ServeContentTest, Ranges) {
  const struct {
    std::string range;
    int status;
    std::string contentRange;
    std::string body;
  } cases[] = {
      {"bytes=0-0", 206, "bytes 0-0/10", "0"},
      {"bytes=-3", 206, "bytes 7-9/10", "789"},
      {"bytes=4-", 206, "bytes 4-9/10", "456789"},
      {"bytes=--3", 416, "", "invalid range"},
      {"bytes=20-", 416, "bytes */10", "invalid range: failed to overlap"},
      {"bytes=0-9,0-9", 200, "", "0123456789"},  // longer than the file: sent whole
  };
  for (const auto& c : cases) {
    auto got = curl("-H 'Range: " + c.range + "'", url("/ten.txt"));
    EXPECT_EQ(got.status, c.status) << c.range;
    // Indexing the map yields an empty string for a missing header, so an empty contentRange
    // expects none to be sent.
    EXPECT_EQ(got.headers["content-range"], c.contentRange) << c.range;
    EXPECT_EQ(got.body, c.body) << c.range;
  }
}

TEST_F(ServeContentTest, MultipartByteranges) {
  auto got = curl("-H 'Range: bytes=0-1,4-5'", url("/ten.txt"));
  EXPECT_EQ(got.status, 206);
  std::string type = got.headers["content-type"];
  const std::string prefix = "multipart/byteranges; boundary=";
  ASSERT_TRUE(type.starts_with(prefix)) << type;
  std::string boundary = type.substr(prefix.size());
  EXPECT_EQ(boundary.size(), 60u);
  EXPECT_EQ(boundary.find_first_not_of("0123456789abcdef"), std::string::npos);
  // The first boundary has no line break before it, the later ones do, and the last ends in two
  // more hyphens.
  EXPECT_EQ(got.body, "--" + boundary + "\r\nContent-Range: bytes 0-1/10\r\n"
                      "Content-Type: text/plain; charset=utf-8\r\n\r\n01\r\n--" + boundary +
                      "\r\nContent-Range: bytes 4-5/10\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n45"
                      "\r\n--" + boundary + "--\r\n");
  // The announced length is computed from the framing and range lengths before the body is
  // produced, so this catches the two drifting apart.
  EXPECT_EQ(got.headers["content-length"], std::to_string(got.body.size()));

  // This request draws another random boundary, but its length is fixed, so the total must stay
  // the same.
  auto head = curl("-I -H 'Range: bytes=0-1,4-5'", url("/ten.txt"));
  EXPECT_EQ(head.headers["content-length"], got.headers["content-length"]);
}

TEST_F(ServeContentTest, Conditions) {
  auto notModified = curl("-H 'If-None-Match: \"v1\"'", url("/ten.txt?etag=%22v1%22"));
  EXPECT_EQ(notModified.status, 304);
  EXPECT_EQ(notModified.body, "");
  // Last-Modified is gone too because an ETag is set. Counting entries tells an absent header from
  // an empty one.
  for (const char* h : {"content-type", "content-length", "last-modified"}) {
    EXPECT_EQ(notModified.headers.count(h), 0u) << h;
  }
  EXPECT_EQ(notModified.headers["etag"], "\"v1\"");

  // The same matching tag gives 412 here, since 304 is kept for GET and HEAD.
  EXPECT_EQ(curl("-X POST -H 'If-None-Match: \"v1\"'", url("/ten.txt?etag=%22v1%22")).status, 412);
  EXPECT_EQ(curl("-H 'If-Match: \"v2\"'", url("/ten.txt?etag=%22v1%22")).status, 412);
  // The date equals the file's time, which still counts as not modified.
  EXPECT_EQ(curl("-H 'If-Modified-Since: Sun, 06 Nov 1994 08:49:37 GMT'", url("/ten.txt")).status, 304);

  // If-Range with an older date: the whole file.
  auto stale = curl("-H 'Range: bytes=0-1' -H 'If-Range: Sat, 05 Nov 1994 08:49:37 GMT'", url("/ten.txt"));
  EXPECT_EQ(stale.status, 200);
  EXPECT_EQ(stale.body, "0123456789");
  auto fresh = curl("-H 'Range: bytes=0-1' -H 'If-Range: Sun, 06 Nov 1994 08:49:37 GMT'", url("/ten.txt"));
  EXPECT_EQ(fresh.status, 206);
  EXPECT_EQ(fresh.body, "01");
}

TEST_F(ServeContentTest, LargeFileStreamsWhole) {
  std::string data(6 * 1024 * 1024 + 7, '\0');
  // i * 131 alone would repeat every 256 bytes; the i / 4096 term makes neighbouring 4096-byte
  // blocks differ, so a repeated or swapped block shows up.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 + i / 4096);
  write("big.dat", data);
  std::string saved = dir_.path() + "/copy";
  // The body goes to a file, leaving the status code from -w as the sole output.
  std::string code = core::testing::Shell("curl -s --max-time 20 -o " + saved + " -w '%{http_code}' " + url("/big.dat"));
  EXPECT_EQ(code, "200");
  std::ifstream in(saved, std::ios::binary);
  std::string copy((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Comparing inside EXPECT_TRUE keeps a failure from printing megabytes of data.
  EXPECT_TRUE(copy == data) << "got " << copy.size() << " bytes";

  // 6291456 is 6 * 1024 * 1024, so the open range covers the last 7 bytes.
  auto tail = curl("-H 'Range: bytes=6291456-'", url("/big.dat"));
  EXPECT_EQ(tail.status, 206);
  EXPECT_EQ(tail.body, data.substr(6291456));
}

}  // namespace
}  // namespace http_utils
