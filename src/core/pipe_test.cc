#include "core/pipe.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "testing/util.h"

namespace core {
namespace {

using namespace asio::experimental::awaitable_operators;
using testing::RunTask;

std::string Pattern(std::size_t size) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>('a' + (i * 7 + i / 97) % 26);
  return out;
}

// Writes data in pieces of `piece` bytes, then closes; the pipe holds far less than the data, so
// the two ends take turns through the ring many times.
asio::awaitable<Result<void>> Produce(PipeWriter& writer, std::string_view data, std::size_t piece) {
  for (std::size_t pos = 0; pos < data.size(); pos += piece) {
    auto part = data.substr(pos, piece);
    if (auto r = co_await writer.Write(asio::buffer(part)); !r) co_return r;
  }
  writer.Close();
  co_return Result<void>();
}

TEST(PipeTest, CarriesDataThroughASmallRingInOrder) {
  const std::string data = Pattern(300000);
  for (std::size_t piece : {1u, 1000u, 70000u}) {
    SCOPED_TRACE(piece);
    auto [written, read] = RunTask([&]() -> asio::awaitable<std::tuple<Result<void>, Result<std::string>>> {
      Pipe pipe = NewPipe(4096);
      co_return co_await (Produce(*pipe.writer, data, piece) && ReadAll(*pipe.reader, 1 << 20));
    });
    EXPECT_TRUE(written.has_value());
    ASSERT_TRUE(read.has_value()) << read.error().text();
    EXPECT_TRUE(*read == data);
  }
}

TEST(PipeTest, EndsOfTheData) {
  RunTask([]() -> asio::awaitable<void> {
    char buf[16];
    {  // Close with an error: the reader gets the bytes, then that error.
      Pipe pipe = NewPipe(64);
      EXPECT_TRUE((co_await pipe.writer->Write(asio::buffer("abc", 3))).has_value());
      pipe.writer->Close(Error(ErrorKind::kPermission, "refused"));
      EXPECT_EQ(*(co_await pipe.reader->Read(asio::buffer(buf))), 3u);
      auto end = co_await pipe.reader->Read(asio::buffer(buf));
      EXPECT_EQ(end.error().text(), "refused");
      EXPECT_TRUE((co_await pipe.writer->Write(asio::buffer("x", 1))).error().Is(ErrClosed));
    }
    {  // A writer dropped without Close: cut short, never a clean end.
      Pipe pipe = NewPipe(64);
      pipe.writer.reset();
      EXPECT_TRUE((co_await pipe.reader->Read(asio::buffer(buf))).error().Is(ErrUnexpectedEOF));
    }
  });
}

TEST(PipeTest, ReaderGoingAwayFailsAWaitingWriterOnAnotherThread) {
  Pipe pipe = NewPipe(8);
  asio::io_context producerCtx;
  auto writer = std::move(pipe.writer);
  // The producer fills the pipe and waits for room on its own thread.
  auto produced = asio::co_spawn(producerCtx, [&]() -> asio::awaitable<Result<void>> {
    std::string big(1000, 'x');
    co_return co_await writer->Write(asio::buffer(big));
  }, asio::use_future);
  std::thread producer([&] { producerCtx.run(); });
  RunTask([&]() -> asio::awaitable<void> {
    char buf[4];
    EXPECT_EQ(*(co_await pipe.reader->Read(asio::buffer(buf))), 4u);
    pipe.reader.reset();
  });
  ASSERT_EQ(produced.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(produced.get().error().Is(ErrClosed));
  producer.join();
}

}  // namespace
}  // namespace core
