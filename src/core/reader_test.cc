/*
 * Tests BufferedReader and ReadAll against a PiecesReader, a source built from a list of pieces
 * and, optionally, a final error. Each coroutine is run through RunTask and holds its source and
 * reader as locals. Piece boundaries and buffer sizes are chosen so that lines and reads straddle
 * them, which exercises refilling, the full buffer and the different endings.
 */
#include "core/reader.h"

#include <gtest/gtest.h>

#include "testing/util.h"

namespace core {
namespace {

using testing::PiecesReader;
using testing::RunTask;

TEST(BufferedReaderTest, ReadLine) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::size_t size;
    std::vector<std::string> lines;  // lines read successfully, in order
    std::string rest;                // what the failing ReadLine left in `line`
    Error want;                      // how the last ReadLine fails
  };
  // With a buffer of 8, ten digits without a newline fail after 8 bytes, which stay in line. With
  // a buffer of 7, the six digits and their newline just fit, so the newline counts towards the
  // size and a line may fill the buffer completely.
  const Case cases[] = {
      {"lines across reads", {"ab", "c\nde", "f\n"}, 16, {"abc\n", "def\n"}, "", ErrEOF},
      {"end inside a line", {"abc\nxy"}, 16, {"abc\n"}, "xy", ErrEOF},
      {"line fills the buffer", {"0123456789"}, 8, {}, "01234567", ErrBufferFull},
      {"line exactly the buffer", {"012345\n"}, 7, {"012345\n"}, "", ErrEOF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunTask([&]() -> asio::awaitable<void> {
      PiecesReader source(c.pieces);
      BufferedReader r(source, c.size);
      std::string line;
      for (const std::string& want : c.lines) {
        auto got = co_await r.ReadLine(line);
        EXPECT_TRUE(got.has_value());
        EXPECT_EQ(line, want);
      }
      // One read beyond the expected lines must fail, which also proves that no extra line was
      // produced.
      auto end = co_await r.ReadLine(line);
      EXPECT_FALSE(end.has_value());
      if (!end) {
        EXPECT_TRUE(end.error().Is(c.want)) << end.error().text();
      }
      EXPECT_EQ(line, c.rest);
    });
  }
}

// Buffered bytes come first, a large read bypasses the buffer, and a source error is passed on.
TEST(BufferedReaderTest, ReadAndReadFull) {
  RunTask([]() -> asio::awaitable<void> {
    PiecesReader source({"hello world", std::string(100, 'z')},
                        Error(ErrorKind::kInternal, "boom"));
    // The first piece has 11 bytes: filling the buffer of 8 takes "hello wo", the five-byte read
    // leaves " wo", and "rld" is still in the source.
    BufferedReader r(source, 8);
    char small[5];
    EXPECT_TRUE(co_await r.ReadFull(asio::buffer(small)));
    EXPECT_EQ(std::string_view(small, 5), "hello");
    EXPECT_EQ(r.Peek(), " wo");
    char big[200];
    auto n = co_await r.Read(asio::buffer(big));
    EXPECT_EQ(n.value_or(0), 3u);  // only what was buffered
    n = co_await r.Read(asio::buffer(big));
    EXPECT_EQ(n.value_or(0), 3u);  // the rest of the first piece, read directly
    // Only the 100 z bytes are left of the 150 wanted, so the source's error must come through in
    // place of an end-of-data error.
    auto full = co_await r.ReadFull(asio::buffer(big, 150));
    EXPECT_TRUE(!full && full.error().text() == "boom");
  });
  RunTask([]() -> asio::awaitable<void> {
    PiecesReader source({"abc"});
    BufferedReader r(source);
    char buf[4];
    auto full = co_await r.ReadFull(asio::buffer(buf));
    // Three of four bytes arrived before the end, hence ErrUnexpectedEOF; the next call gets no
    // byte at all and must give plain ErrEOF.
    EXPECT_TRUE(!full && full.error().Is(ErrUnexpectedEOF));
    auto none = co_await r.ReadFull(asio::buffer(buf));
    EXPECT_TRUE(!none && none.error().Is(ErrEOF));
  });
}

TEST(ReadAllTest, Limit) {
  struct Case {
    std::size_t total;
    std::size_t limit;
    bool ok;
  } cases[] = {{0, 0, true}, {10000, 10000, true}, {10001, 10000, false}, {5, 0, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.total) + " bytes, limit " + std::to_string(c.limit));
    std::string data(c.total, 'q');
    auto got = RunTask([&]() -> asio::awaitable<Result<std::string>> {
      // Two halves make the limit apply to the sum: 10001 bytes arrive as 5000 and 5001, each
      // below the limit of 10000.
      PiecesReader source({data.substr(0, c.total / 2), data.substr(c.total / 2)});
      co_return co_await ReadAll(source, c.limit);
    });
    EXPECT_EQ(got.has_value(), c.ok);
    if (got) {
      EXPECT_EQ(*got, data);
    } else {
      EXPECT_TRUE(got.error().IsKind(ErrorKind::kInvalid));
    }
  }
}

}  // namespace
}  // namespace core
