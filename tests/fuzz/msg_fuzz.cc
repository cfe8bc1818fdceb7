// The control-message reader on arbitrary bytes. The first input byte chooses how the peer hands
// out its bytes; the rest is what it sends.
//
// Invariants:
//   - ReadMsg never allocates for a length it refuses: a body is read only up to the 1 MiB cap;
//   - a message it returns packs into an envelope that reads back as the same message;
//   - ReadMsgInto succeeds on every frame ReadMsg accepts, whatever record it fills.
#include <cstdint>
#include <string>
#include <string_view>

#include "bytes_conn.h"
#include "fuzz_check.h"
#include "proxy/msg.h"

namespace {

namespace asio = boost::asio;

struct Outcome {
  bool ok = false;
  std::string packed;  // Pack of the message read
  std::string error;
};

Outcome readOne(std::string_view input, std::size_t piece, bool into) {
  return fuzz::Run([&]() -> asio::awaitable<Outcome> {
    auto ex = co_await asio::this_coro::executor;
    fuzz::BytesConn conn(ex, input, piece);
    Outcome out;
    if (into) {
      proxy::Message msg = proxy::StartProxyResp{};
      auto r = co_await proxy::ReadMsgInto(conn, msg, proxy::ioTimeout);
      out.ok = static_cast<bool>(r);
      if (!r) out.error = r.error().text();
      co_return out;
    }
    auto r = co_await proxy::ReadMsg(conn, proxy::ioTimeout);
    if (!r) {
      out.error = r.error().text();
      co_return out;
    }
    out.ok = true;
    auto packed = proxy::Pack(*r);
    FUZZ_CHECK(packed, "a message read does not pack");
    out.packed = *packed;
    co_return out;
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::size_t piece = 1 + data[0] % 64;
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);

  Outcome read = readOne(input, piece, false);
  if (read.ok) {
    auto again = proxy::unpack(read.packed);
    FUZZ_CHECK(again, "packed message does not read back: " + read.packed);
    FUZZ_CHECK(*proxy::Pack(*again) == read.packed, "round trip changed " + read.packed);
    Outcome into = readOne(input, piece, true);
    FUZZ_CHECK(into.ok, "ReadMsgInto refused what ReadMsg read: " + into.error);
  }
  // The body on its own, as the decoder sees it.
  (void)proxy::unpack(input);
  return 0;
}
