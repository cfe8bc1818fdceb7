// tarnwell-peer -relay HOST:PORT -ca FILE -cert FILE -key FILE -target CONTROL_ID [-service NAME]
//               [-port PORT] [-network tcp|udp] [-id ID] [-token TOKEN] [-v]
//
// A tunnel client for reaching one's own services from another machine or a shell: it logs in
// to a relay and joins every connection on a loopback port to a service of another client (its
// file manager by default) through the relay. The port is on loopback only: whoever reaches it
// reaches the service as this client.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <charconv>
#include <csignal>
#include <iostream>
#include <string>
#include <thread>

#include "core/accept_loop.h"
#include "core/io_pool.h"
#include "core/log.h"
#include "core/task.h"
#include "core/tcp_conn.h"
#include "proxy/client.h"
#include "relay/cli.h"

namespace {

namespace asio = boost::asio;

constexpr char kUsage[] =
    "usage: tarnwell-peer -relay HOST:PORT -ca FILE -cert FILE -key FILE -target CONTROL_ID\n"
    "                     [-service NAME] [-port PORT] [-network tcp|udp] [-id ID]\n"
    "                     [-token TOKEN] [-v]\n"
    "  -relay    the relay to log in to (both transports)\n"
    "  -ca       PEM authority of the tunnel; -cert, -key this client's certificate and key\n"
    "  -target   control id of the client whose service is reached (a daemon's service: its\n"
    "            subdomain)\n"
    "  -service  \"web\" (the file manager, default), \"p2p\" (peer WebDAV) or \"nfs\"\n"
    "  -port     the port on 127.0.0.1 whose connections are joined to the service, default\n"
    "            0 (a free one); printed as \"listening on 127.0.0.1:PORT\"\n"
    "  -network  log in to the relay over \"tcp\" (TLS) or \"udp\" (QUIC) only; default both\n"
    "  -id       this client's control id, default \"peer\"; -token its login token\n"
    "  -v        debug logging\n";

const std::string kProgram = "tarnwell-peer";

// Joins one local connection to a stream to the service until both directions end.
asio::awaitable<void> joinToService(proxy::Client& client, core::ConnPtr conn, std::string target,
                                    std::string service) {
  if (auto done = co_await client.RunProxy(std::move(conn), target, service); !done) {
    core::Log().Error("no stream to the service", {{"target", target}, {"error", done.error()}});
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string relayAddr, ca, cert, key, target, service = "web", port = "0";
  std::string id = "peer", token, network;
  bool verbose = false;
  relay::ReadFlags(argc, argv, kProgram, kUsage,
                   {{"-relay", &relayAddr}, {"-ca", &ca}, {"-cert", &cert}, {"-key", &key},
                    {"-target", &target}, {"-service", &service}, {"-port", &port}, {"-id", &id},
                    {"-token", &token}, {"-network", &network}},
                   {{"-v", &verbose}});
  if (relayAddr.empty()) relay::Usage(kProgram, kUsage, "-relay is required");
  if (target.empty()) relay::Usage(kProgram, kUsage, "-target is required");
  fennox_utils::TlsConfig tls;
  tls.RootCaPem = relay::ReadPem(kProgram, kUsage, ca, "ca");
  tls.ProxyClientCertPem = relay::ReadPem(kProgram, kUsage, cert, "cert");
  tls.ProxyClientKeyPem = relay::ReadPem(kProgram, kUsage, key, "key");
  unsigned short portNumber = 0;
  if (auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), portNumber);
      ec != std::errc() || end != port.data() + port.size()) {
    relay::Usage(kProgram, kUsage, "-port: not a port number: " + port);
  }
  if (!network.empty() && network != "tcp" && network != "udp") {
    relay::Usage(kProgram, kUsage, "-network: \"tcp\" or \"udp\", not " + network);
  }
  core::Log().SetLevel(verbose ? core::Level::kDebug : core::Level::kInfo);

  asio::io_context io;
  // The port, its accept loop and the signals share one strand: the port is closed from there.
  auto strand = asio::make_strand(io);
  // The relay sessions and the local connections each run on a thread of their own (contexts of
  // one thread each, taken in turn): a session's frames and a connection's reads and writes are
  // then calls on one thread, and threads hand over only whole chunks of a copy.
  core::IoPool connections(std::max(2u, std::thread::hardware_concurrency()));
  std::atomic<bool> refused{false};
  proxy::Client::Callbacks callbacks;
  callbacks.onAuthErr = [&](const core::Error& refusal) {
    std::cerr << kProgram << ": the relay refused the login: " << refusal.text() << "\n";
    refused = true;
    std::raise(SIGTERM);  // ends the program as a Ctrl-C does (the signals are caught before Start)
    return false;
  };
  // Streams through the relay only: a direct session's streams would reach only the service's
  // credentialed endpoints, not its file manager.
  proxy::ClientOptions options;
  options.directSessions = false;
  if (!network.empty()) options.relayNetworks = {network};
  options.connectionExecutor = [&connections] { return connections.Next(); };
  proxy::Client client(io.get_executor(), id, std::move(tls), std::move(callbacks), std::move(options));

  boost::system::error_code ec;
  asio::ip::tcp::acceptor acceptor(strand);
  asio::ip::tcp::endpoint endpoint(asio::ip::address_v4::loopback(), portNumber);
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    std::cerr << kProgram << ": listen on port " << port << ": " << ec.message() << "\n";
    return 1;
  }
  asio::signal_set signals(strand, SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code& error, int) {
    if (error) return;
    acceptor.close();
    core::Spawn(io.get_executor(), "peer stop", [](proxy::Client& c, asio::io_context& ctx) -> asio::awaitable<void> {
      co_await c.Stop();
      ctx.stop();
    }(client, io));
  });
  if (auto started = client.Start(token, ":0", {relayAddr}); !started) {
    std::cerr << kProgram << ": " << started.error().text() << "\n";
    return 1;
  }
  std::cout << "listening on " << core::EndpointText(acceptor.local_endpoint()) << std::endl;

  core::AcceptOptions accepting;
  accepting.name = "peer port";
  accepting.connectionExecutor = [&connections] { return connections.Next(); };
  auto serve = [&client, target, service](asio::ip::tcp::socket socket) {
    return joinToService(client, core::NewTcpConn(std::move(socket)), target, service);
  };
  core::Spawn(strand, "peer port", core::AcceptLoop(acceptor, serve, std::move(accepting)));
  io.run();
  connections.Stop();
  return refused ? 1 : 0;
}
