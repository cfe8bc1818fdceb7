/*
 * Checks header parsing, content sniffing and reply helpers by running each through a table of
 * inputs and wanted results. Expectations inside the loops carry the input as their message, so a
 * failing row can be told from its neighbours. The precondition tests build a request and a
 * half-filled response, because the checked function reads both and writes its verdict partly into
 * the response. No test shares state with another.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <string>

#include "http_server/request.h"
#include "http_server/response.h"
#include "http_utils/http_date.h"
#include "http_utils/preconditions.h"
#include "http_utils/range.h"
#include "http_utils/reply.h"
#include "http_utils/sniff.h"

namespace http_utils {
namespace {

using namespace std::chrono_literals;
using std::chrono::system_clock;

// Flattens the result to one comparable string: each range as start+length and a space, so 0-1 and
// 4-5 give "0+2 4+2 ". No ranges gives "", which differs from an error.
std::string show(const core::Result<std::vector<httpRange>>& r) {
  if (!r) return "error: " + r.error().text();
  std::string out;
  for (const auto& x : *r) out += std::to_string(x.start) + "+" + std::to_string(x.length) + " ";
  return out;
}

// End offsets are inclusive, so 0-0 is one byte, and a suffix counts back from the end: -3 of 10
// starts at 10 - 3 = 7. "Failed to overlap" is wanted when well-formed pieces all miss the file,
// as 10-10 does where the last offset is 9; one piece that fits is enough to avoid it.
TEST(ParseRange, Table) {
  const struct {
    std::string header;
    std::int64_t size;
    std::string want;
  } cases[] = {
      {"", 10, ""},
      {"bytes=0-0", 10, "0+1 "},
      {"bytes=0-9", 10, "0+10 "},
      {"bytes=0-99", 10, "0+10 "},        // end clamped
      {"bytes=5-", 10, "5+5 "},
      {"bytes=-3", 10, "7+3 "},
      {"bytes=-30", 10, "0+10 "},         // suffix longer than the file
      {"bytes= 0-1 , ,4-5", 10, "0+2 4+2 "},
      {"bytes=0-1,20-30", 10, "0+2 "},    // the piece past the end is left out
      {"bytes=20-", 10, "error: invalid range: failed to overlap"},
      {"bytes=10-10", 10, "error: invalid range: failed to overlap"},
      {"bytes=-0", 10, "error: invalid range: failed to overlap"},
      {"bytes=-5", 0, "error: invalid range: failed to overlap"},
      {"bytes=--3", 10, "error: invalid range"},
      {"bytes=5-4", 10, "error: invalid range"},
      {"bytes=a-4", 10, "error: invalid range"},
      {"bytes=+1-4", 10, "error: invalid range"},
      {"bytes=5", 10, "error: invalid range"},
      {"bytes=0-99999999999999999999", 10, "error: invalid range"},  // overflows
      {"items=0-1", 10, "error: invalid range"},
      {"bytes=", 10, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(show(parseRange(c.header, c.size)), c.want) << c.header << " size " << c.size;
  }
}

TEST(HttpDate, ThreeFormsAndFormat) {
  auto want = system_clock::from_time_t(784111777);  // Sun, 06 Nov 1994 08:49:37 GMT
  for (const char* text : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT",
                           "Sun Nov  6 08:49:37 1994"}) {
    auto got = ParseHttpDate(text);
    ASSERT_TRUE(got) << text;
    EXPECT_EQ(*got, want) << text;
  }
  // A zone other than GMT and a date without its time must both be refused, not read in part.
  for (const char* bad : {"", "yesterday", "Sun, 06 Nov 1994 08:49:37 PST", "Sun, 06 Nov 1994"}) {
    EXPECT_FALSE(ParseHttpDate(bad)) << bad;
  }
  // The fraction is cut off, not rounded: 37.9 s is still written as 37.
  EXPECT_EQ(FormatHttpDate(want + 900ms), "Sun, 06 Nov 1994 08:49:37 GMT");
  // Leap days, the epoch and times before it (file times can be anything), as strftime writes them.
  for (std::time_t t : {0L, 951782400L, 1709164799L, -1L, -86400L * 365 * 70, 4102444799L}) {
    // The values include 951782400, midnight starting 29 Feb 2000, and 1709164799, the last second
    // before 29 Feb 2024. With -1 the time is 31 Dec 1969 23:59:59, which a division rounding
    // toward zero would put on the wrong day.
    std::tm tm{};
    gmtime_r(&t, &tm);
    char text[64];
    std::string want(text, std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm));
    EXPECT_EQ(FormatHttpDate(system_clock::from_time_t(t)), want) << t;
  }
}

TEST(Preconditions, Table) {
  // The half second matters: HTTP dates carry whole seconds, so the file time must be cut to
  // 08:49:37 before comparing. Otherwise If-Unmodified-Since with that same second would wrongly
  // yield 412.
  const auto mod = system_clock::from_time_t(784111777) + 500ms;
  const std::string same = "Sun, 06 Nov 1994 08:49:37 GMT";
  const std::string before = "Sun, 06 Nov 1994 08:49:36 GMT";
  // Rows with two headers pin the precedence: a matching If-Match makes the older
  // If-Unmodified-Since irrelevant, and a failing If-None-Match comparison does the same to
  // If-Modified-Since. The POST rows show that If-Modified-Since and If-Range are ignored for that
  // method.
  const struct {
    std::string method;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string etag;
    int status;             // 0: not decided
    std::string range;      // the Range header left
  } cases[] = {
      {"GET", {}, "\"a\"", 0, ""},
      {"GET", {{"If-Match", "\"b\", \"a\""}}, "\"a\"", 0, ""},
      {"GET", {{"If-Match", "*"}}, "", 0, ""},
      {"GET", {{"If-Match", "W/\"a\""}}, "W/\"a\"", 412, ""},   // a weak tag never matches strongly
      {"GET", {{"If-Match", "\"b\""}}, "\"a\"", 412, ""},
      {"GET", {{"If-Match", "junk, \"a\""}}, "\"a\"", 412, ""},  // malformed entry ends the walk
      {"GET", {{"If-Unmodified-Since", same}}, "", 0, ""},
      {"GET", {{"If-Unmodified-Since", before}}, "", 412, ""},
      {"GET", {{"If-Unmodified-Since", "garbage"}}, "", 0, ""},
      {"GET", {{"If-Match", "\"a\""}, {"If-Unmodified-Since", before}}, "\"a\"", 0, ""},
      {"GET", {{"If-None-Match", "W/\"a\""}}, "\"a\"", 304, ""},  // weak comparison
      {"HEAD", {{"If-None-Match", "*"}}, "\"a\"", 304, ""},
      {"POST", {{"If-None-Match", "\"a\""}}, "\"a\"", 412, ""},
      {"GET", {{"If-None-Match", "\"b\""}}, "\"a\"", 0, ""},
      {"GET", {{"If-None-Match", "\"b\""}, {"If-Modified-Since", same}}, "\"a\"", 0, ""},
      {"GET", {{"If-Modified-Since", same}}, "", 304, ""},
      {"GET", {{"If-Modified-Since", before}}, "", 0, ""},
      {"POST", {{"If-Modified-Since", same}}, "", 0, ""},
      {"GET", {{"Range", "bytes=0-1"}}, "\"a\"", 0, "bytes=0-1"},
      {"GET", {{"Range", "bytes=0-1"}, {"If-Range", "\"a\""}}, "\"a\"", 0, "bytes=0-1"},
      {"GET", {{"Range", "bytes=0-1"}, {"If-Range", "\"b\""}}, "\"a\"", 0, ""},
      {"GET", {{"Range", "bytes=0-1"}, {"If-Range", same}}, "", 0, "bytes=0-1"},
      {"GET", {{"Range", "bytes=0-1"}, {"If-Range", before}}, "", 0, ""},
      {"POST", {{"Range", "bytes=0-1"}, {"If-Range", before}}, "", 0, "bytes=0-1"},
  };
  for (const auto& c : cases) {
    http_server::Request req(c.method, "/f");
    for (const auto& [k, v] : c.headers) req.Header().Add(k, v);
    http_server::Response resp;
    // The tag to compare with is taken from the response, so it has to be set before the call; an
    // empty one stands for a file without a tag.
    if (!c.etag.empty()) resp.Header().Set("ETag", c.etag);
    resp.Header().Set("Last-Modified", same);
    resp.Header().Set("Content-Type", "text/plain");
    auto out = CheckPreconditions(req, resp, mod);
    std::string trace = c.method;
    for (const auto& [k, v] : c.headers) trace += " " + k + ": " + v;
    EXPECT_EQ(out.done, c.status != 0) << trace;
    if (c.status != 0) {
      EXPECT_EQ(resp.Status(), c.status) << trace;
    }
    // A failed If-Range does not decide the request: it only empties the range, so that the whole
    // file is served.
    EXPECT_EQ(out.rangeHeader, c.range) << trace;
    if (c.status == 304) {
      EXPECT_FALSE(resp.Header().Has("Content-Type")) << trace;
      // On a 304 the date stays only when there is no ETag to identify the content.
      EXPECT_EQ(resp.Header().Has("Last-Modified"), c.etag.empty()) << trace;
    }
  }
}

// Taken as a real time, the epoch would lie before the 2094 date and count as not modified, so a
// zero time has to switch the date checks off.
TEST(Preconditions, ZeroTimeIgnoresDates) {
  http_server::Request req("GET", "/f");
  req.Header().Set("If-Unmodified-Since", "Sun, 06 Nov 1994 08:49:36 GMT");
  req.Header().Set("If-Modified-Since", "Sun, 06 Nov 2094 08:49:36 GMT");
  http_server::Response resp;
  EXPECT_FALSE(CheckPreconditions(req, resp, system_clock::time_point{}).done);
}

TEST(DetectContentType, Table) {
  using namespace std::string_literals;
  // Data with a NUL byte needs the s suffix, since construction from a plain literal stops at the
  // first NUL. Some literals are split because a hex escape takes in every hex digit after it:
  // "\x04AIFF" would swallow the A. In the accepted mp4 row the box size 0x18 is 24, the full
  // length of the data; with 0x10 the box ends at byte 16, just before "mp41".
  const struct {
    std::string data;
    std::string want;
  } cases[] = {
      {"", "text/plain; charset=utf-8"},
      {"hello\n", "text/plain; charset=utf-8"},
      {"\x01\x02", "application/octet-stream"},
      {"  <!doctype html><p>", "text/html; charset=utf-8"},
      {"<HtMl>", "text/html; charset=utf-8"},
      {"<html", "text/plain; charset=utf-8"},           // no terminating byte
      {"<a href=x>", "text/html; charset=utf-8"},
      {"<b>", "text/html; charset=utf-8"},
      {"<!-- c -->", "text/html; charset=utf-8"},
      {"\n<?xml version", "text/xml; charset=utf-8"},
      {"%PDF-1.4", "application/pdf"},
      {"%!PS-Adobe-3.0", "application/postscript"},
      {"\xFE\xFF\x00h"s, "text/plain; charset=utf-16be"},
      {"\xFF\xFEh\x00"s, "text/plain; charset=utf-16le"},
      {"\xEF\xBB\xBFx", "text/plain; charset=utf-8"},
      {"\x00\x00\x01\x00"s, "image/x-icon"},
      {"BM....", "image/bmp"},
      {"GIF89a", "image/gif"},
      {"RIFF\x10\x20\x30\x40WEBPVP8 "s, "image/webp"},
      {"\x89PNG\r\n\x1A\n", "image/png"},
      {"\xFF\xD8\xFF\xE0", "image/jpeg"},
      {"FORM\x01\x02\x03\x04" "AIFF"s, "audio/aiff"},
      {"ID3\x03", "audio/mpeg"},
      {"OggS\x00\x02"s, "application/ogg"},
      {"MThd\x00\x00\x00\x06\x00"s, "audio/midi"},
      {"RIFF\x01\x02\x03\x04" "AVI LIST"s, "video/avi"},
      {"RIFF\x01\x02\x03\x04WAVEfmt "s, "audio/wave"},
      {"\x00\x00\x00\x18" "ftypmp42\x00\x00\x00\x00mp42isom"s, "video/mp4"},
      {"\x00\x00\x00\x15" "ftypmp42\x00\x00\x00\x00mp42isom"s, "application/octet-stream"},  // size not a multiple of 4
      {"\x00\x00\x00\x10" "ftypisom\x00\x00\x00\x00mp41"s, "application/octet-stream"},     // mp4 only past the box
      {"\x1A\x45\xDF\xA3", "video/webm"},
      {std::string(34, '\x01') + "LP", "application/vnd.ms-fontobject"},
      {"\x00\x01\x00\x00"s, "font/ttf"},
      {"wOF2", "font/woff2"},
      {"\x1F\x8B\x08", "application/x-gzip"},
      {"PK\x03\x04", "application/zip"},
      {"Rar!\x1A\x07\x01\x00"s, "application/x-rar-compressed"},
      {"\x00" "asm\x01"s, "application/wasm"},
      {std::string(600, 'a') + "\x01", "text/plain; charset=utf-8"},  // only 512 bytes count
  };
  for (const auto& c : cases) {
    // PrintToString escapes control bytes, which keeps binary rows readable in a failure message.
    EXPECT_EQ(DetectContentType(c.data), c.want) << testing::PrintToString(c.data);
  }
}

TEST(BasicAuth, Table) {
  // The first colon splits the pair, so a password may hold more of them. "OnB=" would decode to
  // the same ":p" as "OnA=", but B leaves a set bit among the unused ones. A refused header must
  // leave both fields empty.
  const struct {
    std::string header;
    std::string user, password;
    bool ok;
  } cases[] = {
      {"Basic dXNlcjpwYXNz", "user", "pass", true},
      {"Basic dXNlcjpwYTpzcw==", "user", "pa:ss", true},  // "user:pa:ss"
      {"Basic OnA=", "", "p", true},                      // ":p"
      {"basic dXNlcjpwYXNz", "", "", false},
      {"Basic dXNlcnBhc3M=", "", "", false},              // no colon
      {"Basic dXNlcjpwYXNz=", "", "", false},             // bad length
      {"Basic dXNlcjpwYX*z", "", "", false},
      {"Basic OnB=", "", "", false},                      // bits left in the padding
      {"", "", "", false},
  };
  for (const auto& c : cases) {
    http_server::Request req("GET", "/");
    if (!c.header.empty()) req.Header().Set("Authorization", c.header);
    auto got = BasicAuth(req);
    EXPECT_EQ(got.ok, c.ok) << c.header;
    EXPECT_EQ(got.user, c.user) << c.header;
    EXPECT_EQ(got.password, c.password) << c.header;
  }
  // The rows with a trailing NUL fail any comparison that stops at a NUL or pads the shorter text
  // with zeros: lengths must count too.
  const struct {
    std::string given, secret;
    bool equal;
  } secrets[] = {
      {"s3cret", "s3cret", true},  {"s3cret", "s3creT", false}, {"s3cret", "s3cret0", false},
      {"s3cret0", "s3cret", false}, {std::string("s3cret\0", 7), "s3cret", false},
      {"", "", true},              {"", "x", false},            {"x", "", false},
      {std::string(1, '\0'), "", false},
  };
  for (const auto& c : secrets) EXPECT_EQ(SecretsEqual(c.given, c.secret), c.equal) << c.given << " / " << c.secret;
}

TEST(Error, PlainTextNoSniff) {
  http_server::Response resp;
  // The body is compared whole, so nothing, not even a newline, may be added to the message.
  Error(resp, "invalid range", 416);
  EXPECT_EQ(resp.Status(), 416);
  EXPECT_EQ(resp.Body(), "invalid range");
  EXPECT_EQ(resp.Header().Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(resp.Header().Get("X-Content-Type-Options"), "nosniff");
}

}  // namespace
}  // namespace http_utils
