#include "serve_loopback.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>

#include <charconv>
#include <cstdio>
#include <string_view>
#include <thread>
#include <vector>

#include "http_server/server.h"

namespace bench {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

bool ParseNumber(const char* text, unsigned long& out) {
  std::string_view s(text);
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

int ServeOnLoopback(http_server::Handler handler, unsigned long port, unsigned long threads) {
  asio::io_context ctx(static_cast<int>(threads));
  tcp::acceptor acceptor(ctx);
  boost::system::error_code ec;
  tcp::endpoint endpoint(asio::ip::address_v4::loopback(), static_cast<unsigned short>(port));
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    std::fprintf(stderr, "listen on 127.0.0.1:%lu: %s\n", port, ec.message().c_str());
    return 1;
  }

  // The handler outlives the server's connections: it lives until this returns, after ctx.run.
  http_server::Server server(std::move(handler));
  asio::co_spawn(ctx, server.Serve(acceptor), asio::detached);

  asio::signal_set signals(ctx, SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code& error, int) {
    if (error) return;
    asio::co_spawn(ctx, server.Shutdown(), [&](std::exception_ptr) { ctx.stop(); });
  });

  std::printf("listening on 127.0.0.1:%u\n", acceptor.local_endpoint().port());
  std::fflush(stdout);

  std::vector<std::thread> pool;
  for (unsigned long i = 1; i < threads; ++i) pool.emplace_back([&ctx] { ctx.run(); });
  ctx.run();
  for (auto& t : pool) t.join();
  return 0;
}

}  // namespace bench
