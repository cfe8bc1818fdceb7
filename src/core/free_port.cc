/*
 * Tests a port by binding and listening on a short-lived socket, trying the caller's candidates in
 * order before letting the system choose.
 */
#include "core/free_port.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdlib>

#include "core/log.h"

namespace core {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// The port bound at host:port (0 lets the system choose), or -1.
int probe(const std::string& host, int port, boost::system::error_code& ec) {
  asio::io_context ctx;
  auto address = asio::ip::make_address(host, ec);
  if (ec) return -1;
  tcp::acceptor acceptor(ctx);
  tcp::endpoint endpoint(address, static_cast<unsigned short>(port));
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return -1;
  // Read back from the socket, because for a requested port 0 `endpoint` still holds 0. The
  // acceptor closes on return, which frees the port.
  return acceptor.local_endpoint().port();
}

}  // namespace

int getFreePortOrPanic(const std::string& host, const std::vector<int>& candidates) {
  boost::system::error_code ec;
  for (int port : candidates) {
    // Without the range check, 65536 would be cast to 0 in probe and succeed on some other port.
    if (port > 0 && port <= 65535 && probe(host, port, ec) > 0) return port;
  }
  int port = probe(host, 0, ec);
  if (port < 0) {
    core::Log().Error("no free tcp port", {{"host", host}, {"error", core::Error::FromCode(ec)}});
    std::abort();
  }
  return port;
}

}  // namespace core
