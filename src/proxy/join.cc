#include <boost/asio/experimental/awaitable_operators.hpp>

#include <utility>

#include "proxy/dial.h"
#include "proxy/read_buffer.h"

namespace proxy {

namespace {

// A direction's buffer starts at 32 KiB, so an idle joined pair holds little, and grows while
// reads fill it up to 1 MiB: a bulk transfer then pays the per-write cost of every hop (a
// frame, a hand-over between the threads of the two connections) once per 1 MiB, not once per
// 32 KiB. It shrinks back after a short read.
constexpr std::size_t kMinCopy = 32 * 1024;
constexpr std::size_t kMaxCopy = 1024 * 1024;

// Writes the bytes read into `buf`; a failed write closes both connections, so that a read of
// the same direction running beside it ends too.
asio::awaitable<core::Result<void>> forward(core::Conn& from, core::Conn& to, ReadBuffer& buf) {
  auto w = co_await core::WriteAll(to, asio::buffer(buf.data(), buf.size()));
  if (!w) {
    from.Close();
    to.Close();
  }
  buf.consume(buf.size());
  co_return w;
}

// Copies from `from` to `to` until either side ends, then closes both, which ends the other
// direction too. The next read runs while the bytes of the last one are being written, so a hop
// that waits for its write to leave (a multiplexed stream) still keeps both ends busy. Returns
// the bytes written to `to`.
asio::awaitable<std::uint64_t> copy(core::Conn& from, core::Conn& to) {
  using namespace asio::experimental::awaitable_operators;
  ReadBuffer one(kMinCopy, kMaxCopy), other(kMinCopy, kMaxCopy);
  ReadBuffer* writing = &one;
  ReadBuffer* reading = &other;
  std::uint64_t written = 0;
  auto first = co_await core::ReadSome(from, writing->space());
  if (first) writing->commit(*first);
  while (writing->size() > 0) {
    const std::size_t n = writing->size();
    auto [w, r] = co_await (forward(from, to, *writing) && core::ReadSome(from, reading->space()));
    if (!w) break;
    written += n;
    if (!r) break;
    reading->commit(*r);
    std::swap(writing, reading);
  }
  from.Close();
  to.Close();
  co_return written;
}

}  // namespace

asio::awaitable<std::pair<std::uint64_t, std::uint64_t>> Join(core::Conn& a, core::Conn& b) {
  using namespace asio::experimental::awaitable_operators;
  auto [toA, toB] = co_await (copy(b, a) && copy(a, b));
  co_return std::make_pair(toA, toB);
}

}  // namespace proxy
