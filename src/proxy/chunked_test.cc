#include "proxy/chunked_reader.h"

#include <gtest/gtest.h>

#include "testing/util.h"

namespace proxy {
namespace {

namespace asio = boost::asio;
using core::testing::PiecesReader;
using core::testing::RunTask;

// If the reads never end, `end` keeps its success value, which the tests' ASSERT_FALSE then
// catches.
struct Decoded {
  std::string body;
  core::Result<void> end;  // the error that ended the reads
};

// Reads `reader` to its end through a buffer of `size` bytes.
asio::awaitable<Decoded> Drain(core::Reader& reader, std::size_t size) {
  Decoded out;
  std::string buf(size, '\0');
  // The bound turns a reader that never reports an end into a test failure instead of a hang.
  for (int reads = 0; reads < 100000; ++reads) {
    auto n = co_await reader.Read(asio::buffer(buf));
    if (!n) {
      out.end = std::unexpected(n.error());
      co_return out;
    }
    // With room in the buffer, a successful read has to make progress.
    EXPECT_GT(*n, 0u);
    out.body.append(buf, 0, *n);
  }
  ADD_FAILURE() << "reader never ended";
  co_return out;
}

// "abcde" in pieces of 2 gives "ab", "cd", "e"; an empty string gives no pieces. `piece` must not
// be zero, or the loop would not advance.
std::vector<std::string> Split(const std::string& s, std::size_t piece) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < s.size(); i += piece) out.push_back(s.substr(i, piece));
  return out;
}

TEST(ChunkedReaderTest, Decodes) {
  struct Case {
    const char* name;
    std::string input;
    std::string body;
    const char* error;  // nullptr: ends with EOF; "unexpected EOF": ErrUnexpectedEOF
  };
  // Failing cases also list the data that must be delivered before the error. "sixteen digits"
  // declares 15 bytes but supplies 3, so its size is accepted and the end comes too soon. "line
  // too long" has a size line of 5003 bytes, above the limit of 4096.
  const Case cases[] = {
      {"extension", "5;name=value\r\nhello\r\n0\r\n\r\n", "hello", nullptr},
      {"several chunks", "3\r\nabc\r\nA  \r\n0123456789\r\n1 ; x\r\n!\r\n0\r\n", "abc0123456789!",
       nullptr},
      {"no CR LF after data", "5\r\nhelloXY0\r\n\r\n", "hello", "malformed chunked encoding"},
      {"letter g", "5\r\nhello\r\ng\r\n", "hello", "invalid byte in chunk length"},
      {"seventeen digits", "10000000000000000\r\nx", "", "http chunk length too large"},
      {"sixteen digits", "000000000000000F\r\nabc", "abc", "unexpected EOF"},
      {"line too long", "1" + std::string(5000, ' ') + "\r\nx\r\n0\r\n", "",
       "header line too long"},
      {"ends inside data", "5\r\nhel", "hel", "unexpected EOF"},
      {"ends before CR LF", "5\r\nhello", "hello", "unexpected EOF"},
      {"ends before size line", "5\r\nhello\r\n", "hello", "unexpected EOF"},
      {"empty", "", "", "unexpected EOF"},
  };
  for (const Case& c : cases) {
    // Pieces of 1 split every CR LF and size line; the other size holds the whole input in one
    // piece, and the added 1 keeps it above zero for the empty input.
    for (std::size_t piece : {std::size_t{1}, c.input.size() + 1}) {
      // Reads of 1 and 3 bytes make a five-byte chunk span several calls, while 64 exceeds every
      // body in the table.
      for (std::size_t size : {1, 3, 64}) {
        SCOPED_TRACE(std::string(c.name) + ", source pieces of " + std::to_string(piece) +
                     ", reads of " + std::to_string(size));
        auto got = RunTask([&]() -> asio::awaitable<Decoded> {
          auto reader = NewChunkedReader(std::make_unique<PiecesReader>(Split(c.input, piece)));
          co_return co_await Drain(*reader, size);
        });
        EXPECT_EQ(got.body, c.body);
        // An assertion rather than an expectation, because error() below may be called only when
        // there is no value.
        ASSERT_FALSE(got.end.has_value());
        if (c.error == nullptr) {
          EXPECT_TRUE(got.end.error().Is(core::ErrEOF)) << got.end.error().text();
        } else {
          EXPECT_EQ(got.end.error().text(), c.error);
          EXPECT_EQ(got.end.error().Is(core::ErrUnexpectedEOF),
                    std::string_view(c.error) == "unexpected EOF");
        }
      }
    }
  }
}

// A buffered source is read directly: what follows the body stays in it for the next reader,
// as on a connection that carries one response after another.
TEST(ChunkedReaderTest, LeavesFollowingBytesInBufferedSource) {
  RunTask([]() -> asio::awaitable<void> {
    // A single piece, so the bytes after the body can be in the buffer already when decoding ends.
    PiecesReader raw({"4\r\nwiki\r\n0\r\n\r\nHTTP/1.1 200 OK\r\n"});
    core::BufferedReader source(raw);
    auto reader = NewChunkedReader(source);
    auto got = co_await Drain(*reader, 16);
    EXPECT_EQ(got.body, "wiki");
    std::string line;
    // The decoder stopped after "0\r\n", so the empty line that closes the body comes first.
    EXPECT_TRUE(co_await source.ReadLine(line));
    EXPECT_EQ(line, "\r\n");
    EXPECT_TRUE(co_await source.ReadLine(line));
    EXPECT_EQ(line, "HTTP/1.1 200 OK\r\n");
  });
}

// A source error other than the end of the data reaches the caller unchanged.
TEST(ChunkedReaderTest, PassesSourceErrorsOn) {
  auto got = RunTask([]() -> asio::awaitable<Decoded> {
    // The chunk declares 5 bytes and the source fails after 2, so the error arrives in the middle
    // of the data.
    PiecesReader raw({"5\r\nhe"}, core::ErrTimeout);
    auto reader = NewChunkedReader(raw);
    co_return co_await Drain(*reader, 64);
  });
  EXPECT_EQ(got.body, "he");
  ASSERT_FALSE(got.end.has_value());
  EXPECT_TRUE(got.end.error().Is(core::ErrTimeout));
}

}  // namespace
}  // namespace proxy
