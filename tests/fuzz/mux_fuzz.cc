// The multiplexer on arbitrary frames from its peer. The first input byte chooses the session's
// role and how the peer hands out its bytes; the rest is what it sends. Every stream the peer
// opens is accepted and read to its end, every other one is also written to.
//
// Invariants:
//   - the session ends (the input ends with the connection) and every task with it: nothing
//     waits for ever, whatever the frames;
//   - no stream reads more bytes than the peer sent.
#include <boost/asio/io_context.hpp>

#include <cstdint>
#include <string>
#include <string_view>

#include "bytes_conn.h"
#include "core/task.h"
#include "fuzz_check.h"
#include "proxy/mux.h"

namespace {

namespace asio = boost::asio;

asio::awaitable<void> serve(proxy::StreamPtr st, std::size_t limit, std::size_t& total) {
  std::array<char, 4096> buf;
  if (st->StreamID() % 4 == 1) {
    (void)co_await core::WriteAll(*st, asio::buffer("reply", 5));
  }
  for (;;) {
    auto n = co_await core::ReadSome(*st, asio::buffer(buf));
    if (!n) break;
    total += *n;
    FUZZ_CHECK(total <= limit, "streams read " + std::to_string(total) + " bytes of " +
                                   std::to_string(limit));
  }
  st->Close();
}

asio::awaitable<void> acceptAll(proxy::SessionPtr session, std::size_t limit, std::size_t& total) {
  for (;;) {
    auto st = co_await session->AcceptStream();
    if (!st) co_return;
    auto ex = co_await asio::this_coro::executor;
    core::Spawn(ex, "fuzz stream",
                serve(std::move(*st), limit, total));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  auto role = data[0] & 1 ? proxy::Role::kClient : proxy::Role::kServer;
  std::size_t piece = 1 + (data[0] >> 1) % 128;
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);

  asio::io_context ctx;
  proxy::MuxConfig config;
  config.EnableKeepAlive = false;
  auto session = proxy::NewSession(std::make_unique<fuzz::BytesConn>(ctx.get_executor(), input, piece),
                                   role, config);
  std::size_t total = 0;
  core::Spawn(ctx.get_executor(), "fuzz accept", acceptAll(session, input.size(), total));
  ctx.run_for(std::chrono::seconds(10));
  FUZZ_CHECK(ctx.stopped(), "tasks still running after the input ended: " + fuzz::Printable(input));
  FUZZ_CHECK(session->IsClosed(), "session open after the input ended");
  return 0;
}
