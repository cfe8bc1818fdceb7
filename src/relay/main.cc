// tarnwell-relay -listen HOST:PORT -ca FILE -cert FILE -key FILE [-auth FILE] [-v]
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

#include "core/io_pool.h"
#include <vector>

#include "core/log.h"
#include "relay/cli.h"
#include "relay/relay.h"

namespace {

constexpr char kUsage[] =
    "usage: tarnwell-relay -listen HOST:PORT -ca FILE -cert FILE -key FILE [-auth FILE] [-v]\n"
    "  -listen  address of both transports (TLS over TCP and QUIC), default :45626\n"
    "  -ca      PEM authority whose client certificates are accepted\n"
    "  -cert    PEM certificate of the relay, -key its private key\n"
    "  -auth    file of accepted logins, one \"CONTROL_ID TOKEN\" per line (\"*\": any token);\n"
    "           without it every client with a certificate from the authority may log in\n"
    "  -v       debug logging\n";

const std::string kProgram = "tarnwell-relay";

}  // namespace

int main(int argc, char** argv) {
  relay::Options options;
  std::string ca, cert, key, auth;
  bool verbose = false;
  relay::ReadFlags(argc, argv, kProgram, kUsage,
                   {{"-listen", &options.listen}, {"-ca", &ca}, {"-cert", &cert}, {"-key", &key},
                    {"-auth", &auth}},
                   {{"-v", &verbose}});
  options.tls.RootCaPem = relay::ReadPem(kProgram, kUsage, ca, "ca");
  options.tls.ProxyClientCertPem = relay::ReadPem(kProgram, kUsage, cert, "cert");
  options.tls.ProxyClientKeyPem = relay::ReadPem(kProgram, kUsage, key, "key");
  if (!auth.empty()) {
    auto rule = relay::AuthRuleFromFile(auth);
    if (!rule) {
      std::cerr << "tarnwell-relay: " << rule.error().text() << "\n";
      return 1;
    }
    options.auth = std::move(*rule);
  }
  core::Log().SetLevel(verbose ? core::Level::kDebug : core::Level::kInfo);

  boost::asio::io_context io;
  // Each TLS session runs on one thread of a pool of single-threaded contexts: a frame's hops
  // between the connection, the session and its streams are then calls on that thread, not
  // wake-ups of another one. The listener, QUIC and the signals stay on `io`.
  unsigned n = std::max(2u, std::thread::hardware_concurrency());
  core::IoPool sessions(n);
  options.connectionExecutor = [&sessions] { return sessions.Next(); };
  auto started = relay::Relay::Start(io.get_executor(), std::move(options));
  if (!started) {
    std::cerr << "tarnwell-relay: " << started.error().text() << "\n";
    return 1;
  }
  auto server = *started;
  std::cout << "listening on " << server->Addr() << std::endl;

  boost::asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code& ec, int) {
    if (ec) return;
    server->Close();
    io.stop();
  });
  std::vector<std::thread> threads;
  for (unsigned i = 1; i < n; ++i) threads.emplace_back([&] { io.run(); });
  io.run();
  for (auto& t : threads) t.join();
  // The sessions were closed just before the threads stopped: run what that made ready (the
  // sessions' ends, their connections' closing packets) so that they end cleanly. The sessions'
  // own contexts run theirs meanwhile and stop last.
  io.restart();
  auto settle = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (io.poll() > 0 && std::chrono::steady_clock::now() < settle) {
  }
  sessions.Stop();
  return 0;
}
