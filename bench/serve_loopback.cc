#include "serve_loopback.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>

#include <sys/socket.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <thread>
#include <vector>

#include "http_server/server.h"

namespace bench {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Accepts only text that is a number to its last character: "80" passes, while "", "-1", "80x" and
// an overflowing value fail. Zero passes, and out may be changed even on failure, as "80x" stores
// 80.
bool ParseNumber(const char* text, unsigned long& out) {
  std::string_view s(text);
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

Reactors ReactorsFromEnvironment() {
  const char* value = std::getenv("REACTORS");
  return value != nullptr && std::string_view(value) == "per-thread" ? Reactors::kPerThread
                                                                       : Reactors::kShared;
}

namespace {

// A listening socket on 127.0.0.1:port; reusePort lets several listen on one port.
std::unique_ptr<tcp::acceptor> listenOn(asio::io_context& ctx, unsigned short port, bool reusePort,
                                        boost::system::error_code& ec) {
  auto acceptor = std::make_unique<tcp::acceptor>(ctx);
  tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
  acceptor->open(endpoint.protocol(), ec);
  if (!ec) acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
  // Every socket that shares the port needs this option, set before its bind; otherwise the second
  // bind fails with the address in use.
  if (!ec && reusePort) {
    int one = 1;
    if (::setsockopt(acceptor->native_handle(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0) {
      ec.assign(errno, boost::system::system_category());
    }
  }
  if (!ec) acceptor->bind(endpoint, ec);
  if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
  return acceptor;
}

}  // namespace

int ServeOnLoopback(http_server::Handler handler, unsigned long port, unsigned long threads,
                    Reactors reactors) {
  bool perThread = reactors == Reactors::kPerThread;
  // The handler outlives the server's connections: it lives until this returns, after the runs.
  http_server::Server server(std::move(handler));
  // The order of declaration matters on return: acceptors are destroyed before the contexts they
  // belong to, and the contexts, with any coroutine frames left in them, before the server those
  // refer to.
  std::vector<std::unique_ptr<asio::io_context>> ctxs;
  std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
  auto bound = static_cast<unsigned short>(port);
  for (std::size_t i = 0; i < (perThread ? threads : 1); ++i) {
    ctxs.push_back(std::make_unique<asio::io_context>(perThread ? 1 : static_cast<int>(threads)));
    boost::system::error_code ec;
    acceptors.push_back(listenOn(*ctxs.back(), bound, perThread, ec));
    if (ec) {
      std::fprintf(stderr, "listen on 127.0.0.1:%lu: %s\n", port, ec.message().c_str());
      return 1;
    }
    // With port 0 the first bind picks a free port, and the later listeners must join that one
    // rather than each pick another.
    bound = acceptors.back()->local_endpoint().port();
    asio::co_spawn(*ctxs.back(), server.Serve(*acceptors.back()), asio::detached);
  }

  asio::io_context& first = *ctxs.front();
  asio::signal_set signals(first, SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code& error, int) {
    if (error) return;
    // The contexts are stopped only after Shutdown has completed, because it needs them running to
    // make progress.
    asio::co_spawn(first, server.Shutdown(), [&](std::exception_ptr) {
      for (auto& ctx : ctxs) ctx->stop();
    });
  });

  std::printf("listening on 127.0.0.1:%u\n", bound);
  std::fflush(stdout);

  std::vector<std::thread> pool;
  // Starts at 1 because the calling thread counts as one: 4 threads mean 3 in the pool, and
  // context 0 is left for the run below.
  for (unsigned long i = 1; i < threads; ++i) {
    asio::io_context& ctx = *ctxs[perThread ? i : 0];
    pool.emplace_back([&ctx] { ctx.run(); });
  }
  first.run();
  for (auto& t : pool) t.join();
  return 0;
}

}  // namespace bench
