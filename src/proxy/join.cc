#include <boost/asio/experimental/awaitable_operators.hpp>

#include "proxy/dial.h"
#include "proxy/read_buffer.h"

namespace proxy {

namespace {

// A direction's buffer starts at 32 KiB, so an idle joined pair holds little, and grows while
// reads fill it up to 256 KiB: a bulk transfer then moves a stream's whole window per read and
// per frame instead of paying the per-write cost of every hop eight times as often.
constexpr std::size_t kMinCopy = 32 * 1024;
constexpr std::size_t kMaxCopy = 256 * 1024;

// Copies from `from` to `to` until either side ends, then closes both, which ends the other
// direction too. Returns the bytes written to `to`.
asio::awaitable<std::uint64_t> copy(core::Conn& from, core::Conn& to) {
  ReadBuffer buf(kMinCopy, kMaxCopy);
  std::uint64_t written = 0;
  for (;;) {
    auto n = co_await core::ReadSome(from, buf.space());
    if (!n) break;
    buf.commit(*n);
    if (auto w = co_await core::WriteAll(to, asio::buffer(buf.data(), buf.size())); !w) break;
    buf.consume(*n);
    written += *n;
  }
  from.Close();
  to.Close();
  co_return written;
}

}  // namespace

asio::awaitable<std::pair<std::uint64_t, std::uint64_t>> Join(core::Conn& a, core::Conn& b) {
  using namespace asio::experimental::awaitable_operators;
  // Built apart from the co_await: GCC 12 may destroy temporaries of a co_await expression twice.
  auto both = copy(b, a) && copy(a, b);
  auto [toA, toB] = co_await std::move(both);
  co_return std::make_pair(toA, toB);
}

}  // namespace proxy
