// The per-request cost of http_server in one process, steady enough to compare builds and to run
// under callgrind (which counts instructions, unmoved by the machine's other load):
//
//   http_request_bench [REQUESTS] [CONNECTIONS]
//   valgrind --tool=callgrind http_request_bench 20000 1
//
// One io_context thread serves GET /hello (a 14-byte answer written by a handler through the
// Router) over loopback TCP; CONNECTIONS client threads (default 1) each send REQUESTS / CONNECTIONS
// keep-alive requests one after the other on a blocking socket and read each answer. Prints the
// requests, the wall time per request, and the server thread's CPU time per request.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <pthread.h>
#include <time.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "http_server/router.h"
#include "http_server/server.h"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

constexpr std::string_view kRequest = "GET /hello HTTP/1.1\r\nHost: bench\r\n\r\n";
constexpr std::string_view kBody = "Hello, world!\n";

bool parseNumber(const char* text, unsigned long& out) {
  std::string_view s(text);
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size() && out > 0;
}

// Sends `count` requests one after the other and reads each answer (head and body) completely.
void client(unsigned short port, unsigned long count) {
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect({asio::ip::address_v4::loopback(), port});
  socket.set_option(tcp::no_delay(true));
  asio::streambuf in;
  for (unsigned long i = 0; i < count; ++i) {
    asio::write(socket, asio::buffer(kRequest));
    std::size_t head = asio::read_until(socket, in, "\r\n\r\n");
    in.consume(head);
    if (in.size() < kBody.size()) asio::read(socket, in, asio::transfer_exactly(kBody.size() - in.size()));
    in.consume(kBody.size());
  }
}

double threadCpuSeconds(pthread_t thread) {
  clockid_t clock;
  timespec ts{};
  if (pthread_getcpuclockid(thread, &clock) != 0 || clock_gettime(clock, &ts) != 0) return 0;
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

}  // namespace

int main(int argc, char** argv) {
  unsigned long requests = 20000, connections = 1;
  if (argc > 3 || (argc > 1 && !parseNumber(argv[1], requests)) ||
      (argc > 2 && !parseNumber(argv[2], connections))) {
    std::fprintf(stderr, "usage: %s [REQUESTS] [CONNECTIONS]\n", argv[0]);
    return 2;
  }

  http_server::Router router;
  router.Handle("GET", "/hello", [](http_server::Request&, http_server::Response& resp) -> asio::awaitable<void> {
    resp.Header().Set("Content-Type", "text/plain");
    resp.Write(kBody);
    co_return;
  });
  http_server::Server server(router.Build());

  asio::io_context ctx(1);
  tcp::acceptor acceptor(ctx, {asio::ip::address_v4::loopback(), 0});
  unsigned short port = acceptor.local_endpoint().port();
  asio::co_spawn(ctx, server.Serve(acceptor), asio::detached);
  std::thread serverThread([&ctx] { ctx.run(); });

  double cpuBefore = threadCpuSeconds(serverThread.native_handle());
  auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> clients;
  for (unsigned long i = 0; i < connections; ++i) {
    clients.emplace_back(client, port, requests / connections);
  }
  for (auto& t : clients) t.join();
  auto wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  double cpu = threadCpuSeconds(serverThread.native_handle()) - cpuBefore;
  unsigned long served = requests / connections * connections;

  asio::co_spawn(ctx, server.Shutdown(), asio::use_future).wait();
  ctx.stop();
  serverThread.join();
  std::printf("%lu requests over %lu connections: %.2f µs/request wall, %.2f µs/request server CPU\n",
              served, connections, wall * 1e6 / static_cast<double>(served),
              cpu * 1e6 / static_cast<double>(served));
  return 0;
}
