// A small HTTP server over http_server::Router and Server, for load tests against peer servers
// on loopback. It serves four resources:
//   GET /hello   200 "Hello, world!\n", text/plain (a small answer: per-request overhead)
//   GET /blob    200, 1 MiB from memory, set with Response::SetBody
//   GET /stream  200, the same 1 MiB pulled from a core::Reader with a known length
//   GET /file    200, the file FILE (opened for each request, sent with Response::SetBodyFile)
//
// Usage: http_bench_server PORT [THREADS [FILE]]
// Listens on 127.0.0.1:PORT (0 picks a free port) and prints "listening on 127.0.0.1:<port>" once
// it accepts. THREADS (default 2) threads run the one io_context, or each its own with
// REACTORS=per-thread in the environment. SIGINT or SIGTERM shut it down.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "core/reader.h"
#include "core/unique_fd.h"
#include "http_server/router.h"
#include "serve_loopback.h"

namespace {

namespace asio = boost::asio;

constexpr std::size_t kBlobSize = 1 << 20;
constexpr std::string_view kHello = "Hello, world!\n";

// The 1 MiB payload, built once: printable bytes so a check by eye or by checksum is easy.
const std::string& blob() {
  static const std::string data = [] {
    std::string s(kBlobSize, '\0');
    for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>('a' + i % 26);
    return s;
  }();
  return data;
}

// Hands out a view of bytes it does not own (the shared payload), so the streamed answer measures
// the server's reader path rather than a per-request copy of the source.
class ViewReader : public core::Reader {
 public:
  explicit ViewReader(std::string_view data) : data_(data) {}
  asio::awaitable<core::Result<std::size_t>> Read(asio::mutable_buffer buffer) override {
    if (buffer.size() == 0) co_return std::size_t{0};
    if (data_.empty()) co_return std::unexpected(core::ErrEOF);
    std::size_t n = std::min(buffer.size(), data_.size());
    std::memcpy(buffer.data(), data_.data(), n);
    data_.remove_prefix(n);
    co_return n;
  }

 private:
  std::string_view data_;
};

http_server::Handler buildRoutes(std::string file) {
  http_server::Router router;
  router.Handle("GET", "/hello", [](http_server::Request&, http_server::Response& resp) -> asio::awaitable<void> {
    resp.Header().Set("Content-Type", "text/plain");
    resp.Write(kHello);
    co_return;
  });
  router.Handle("GET", "/blob", [](http_server::Request&, http_server::Response& resp) -> asio::awaitable<void> {
    resp.Header().Set("Content-Type", "application/octet-stream");
    resp.SetBody(blob());
    co_return;
  });
  router.Handle("GET", "/stream", [](http_server::Request&, http_server::Response& resp) -> asio::awaitable<void> {
    resp.Header().Set("Content-Type", "application/octet-stream");
    resp.SetBodyReader(std::make_unique<ViewReader>(blob()), blob().size());
    co_return;
  });
  router.Handle("GET", "/file", [file](http_server::Request&, http_server::Response& resp) -> asio::awaitable<void> {
    core::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    off_t size = fd ? ::lseek(fd.Get(), 0, SEEK_END) : -1;
    if (size < 0) {
      resp.SetStatus(404);
      co_return;
    }
    resp.Header().Set("Content-Type", "application/octet-stream");
    resp.SetBodyFile(std::move(fd), 0, static_cast<std::uint64_t>(size));
  });
  return router.Build();
}

}  // namespace

int main(int argc, char** argv) {
  unsigned long port = 0, threads = 2;
  if (argc < 2 || argc > 4 || !bench::ParseNumber(argv[1], port) || port > 65535 ||
      (argc >= 3 && (!bench::ParseNumber(argv[2], threads) || threads == 0 || threads > 256))) {
    std::fprintf(stderr, "usage: %s PORT [THREADS [FILE]]\n", argv[0]);
    return 2;
  }
  blob();  // built before the first request, not during it
  return bench::ServeOnLoopback(buildRoutes(argc == 4 ? argv[3] : ""), port, threads,
                                bench::ReactorsFromEnvironment());
}
