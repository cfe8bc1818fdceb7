// Helpers shared by the fuzz targets: invariant checks that abort (which the driver, libFuzzer and
// AFL++ all treat as a failure and save the input), printable views of inputs, and running a
// coroutine to its end.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>

namespace fuzz {

// The text with bytes outside printable ASCII escaped, at most limit bytes of it.
inline std::string Printable(std::string_view s, std::size_t limit = 512) {
  std::string out;
  for (std::size_t i = 0; i < s.size() && i < limit; ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c == '\\') {
      out += "\\\\";
    } else if (c >= 0x20 && c < 0x7f) {
      out.push_back(static_cast<char>(c));
    } else {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  if (s.size() > limit) out += "...(" + std::to_string(s.size()) + " bytes)";
  return out;
}

[[noreturn]] inline void Fail(const char* expr, const char* file, int line,
                              const std::string& detail) {
  std::fprintf(stderr, "%s:%d: invariant failed: %s\n  %s\n", file, line, expr, detail.c_str());
  std::abort();
}

// Runs the coroutine fn() makes on an io_context of its own and returns its result; an exception
// it throws is rethrown here (and, uncaught, fails the target).
template <typename Fn>
auto Run(Fn&& fn) {
  boost::asio::io_context ctx;
  auto result = boost::asio::co_spawn(ctx, std::forward<Fn>(fn), boost::asio::use_future);
  ctx.run();
  return result.get();
}

}  // namespace fuzz

// Aborts with the expression, the place and detail (any expression giving a std::string) when
// cond is false.
#define FUZZ_CHECK(cond, detail)                                           \
  do {                                                                     \
    if (!(cond)) ::fuzz::Fail(#cond, __FILE__, __LINE__, std::string(detail)); \
  } while (0)
