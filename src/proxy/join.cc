#include <boost/asio/experimental/awaitable_operators.hpp>

#include <array>

#include "proxy/dial.h"

namespace proxy {

namespace {

// Copies from `from` to `to` until either side ends, then closes both, which ends the other
// direction too. Returns the bytes written to `to`.
asio::awaitable<std::uint64_t> copy(core::Conn& from, core::Conn& to) {
  std::array<char, 32 * 1024> buf;
  std::uint64_t written = 0;
  for (;;) {
    auto n = co_await core::ReadSome(from, asio::buffer(buf));
    if (!n) break;
    if (auto w = co_await core::WriteAll(to, asio::buffer(buf.data(), *n)); !w) break;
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
