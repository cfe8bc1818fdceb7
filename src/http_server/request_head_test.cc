/*
 * Feeds ParseRequestHead complete, cut-off and malformed heads and checks the returned length, the
 * error text and the request it fills. One test examines a single head in detail, and the other
 * runs a table of short cases.
 */
#include "http_server/request_head.h"

#include <gtest/gtest.h>

#include <string>

namespace http_server {
namespace {

TEST(RequestHeadTest, ParsesTheHeadAndLeavesWhatFollows) {
  const std::string head =
      "POST http://files.example:8080/a%20b?x=1 HTTP/1.1\r\nHost: other\r\nX-One: 1\r\n"
      "x-one: 2\r\nContent-Length: 5000000\r\n\r\n";
  Request req;
  // A body far larger than any default body limit follows: only the head is parsed.
  auto used = ParseRequestHead(head + "hello", req, 4096);
  // The concatenated input is gone by now, so the checks below read what the Request itself holds.
  ASSERT_TRUE(used) << used.error().text();
  EXPECT_EQ(*used, head.size());
  EXPECT_EQ(req.Method(), "POST");
  EXPECT_EQ(req.Path(), "/a b");
  EXPECT_EQ(req.RawQuery(), "x=1");
  EXPECT_EQ(req.Version(), 11);
  EXPECT_EQ(req.Host(), "files.example:8080");  // an absolute target's host wins over Host
  EXPECT_EQ(req.Header().Values("X-One"), (std::vector<std::string_view>{"1", "2"}));
}

// The expected length includes the closing blank line: 16 bytes of request line, 9 of "Host: h"
// and 2 more make 27.
TEST(RequestHeadTest, Cases) {
  struct Case {
    std::string data;
    std::size_t maxSize;
    std::size_t used;  // 0: incomplete
    std::string host;
    std::string error = {};
  };
  // Longer than the 4096 limit, so the row without a closing blank line must fail, not count as
  // incomplete.
  const std::string big(5000, 'a');
  const Case cases[] = {
      {"", 4096, 0, ""},
      {"GET / HTTP/1.1\r\nHost: h", 4096, 0, ""},
      {"GET / HTTP/1.1\r\nHost: h\r\n\r\n", 4096, 27, "h"},
      {"GET / HTTP/1.0\r\n\r\n", 4096, 18, ""},
      {"CONNECT h:443 HTTP/1.1\r\nHost: other\r\n\r\n", 4096, 39, "h:443"},
      {"GET /%zz HTTP/1.1\r\nHost: h\r\n\r\n", 4096, 0, "", "bad target"},
      {"GET / HTTP/9.1\r\n\r\n", 4096, 0, "", "bad version"},
      {"GET / HTTP/1.1\r\nX: " + big + "\r\n\r\n", 4096, 0, "", "header limit exceeded"},
      {"GET / HTTP/1.1\r\nX: " + big, 4096, 0, "", "header limit exceeded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data.substr(0, 40));
    Request req;
    auto used = ParseRequestHead(c.data, req, c.maxSize);
    if (!c.error.empty()) {
      ASSERT_FALSE(used);
      EXPECT_EQ(used.error().kind(), core::ErrorKind::kInvalid);
      EXPECT_EQ(used.error().text(), c.error);
      continue;
    }
    ASSERT_TRUE(used) << used.error().text();
    EXPECT_EQ(*used, c.used);
    // An incomplete head promises nothing about the request's fields.
    if (c.used > 0) {
      EXPECT_EQ(req.Host(), c.host);
    }
  }
}

}  // namespace
}  // namespace http_server
