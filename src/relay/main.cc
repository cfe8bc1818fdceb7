// tarnwell-relay -listen HOST:PORT -ca FILE -cert FILE -key FILE [-auth FILE] [-v]
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "core/file_util.h"
#include "core/log.h"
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

// Exits with status 2 for command line mistakes, while failures to read files or to start give
// status 1. An empty problem prints the usage text alone.
[[noreturn]] void usage(const std::string& problem) {
  if (!problem.empty()) std::cerr << "tarnwell-relay: " << problem << "\n";
  std::cerr << kUsage;
  std::exit(2);
}

// Reads a required PEM file or ends the process, so callers always get the file's text. The
// content is not checked here.
std::string readPem(const std::string& path, const char* what) {
  if (path.empty()) usage(std::string("-") + what + " is required");
  auto text = core::ReadFile(path);
  if (!text) {
    std::cerr << "tarnwell-relay: " << text.error().text() << "\n";
    std::exit(1);
  }
  return *text;
}

}  // namespace

int main(int argc, char** argv) {
  relay::Options options;
  std::string ca, cert, key, auth;
  bool verbose = false;
  for (int i = 1; i < argc; ++i) {
    std::string flag = argv[i];
    // Accepts the double-dash spelling by dropping one dash: "--ca" becomes "-ca".
    if (flag.starts_with("--")) flag.erase(0, 1);
    // Takes the next argument and advances i, so the loop does not see it as a flag. Whatever
    // follows is taken, even if it starts with a dash.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage(flag + " needs a value");
      return argv[++i];
    };
    if (flag == "-listen") options.listen = value();
    else if (flag == "-ca") ca = value();
    else if (flag == "-cert") cert = value();
    else if (flag == "-key") key = value();
    else if (flag == "-auth") auth = value();
    else if (flag == "-v") verbose = true;
    else if (flag == "-h" || flag == "-help") usage("");
    else usage("unknown flag " + flag);
  }
  options.tls.RootCaPem = readPem(ca, "ca");
  options.tls.ProxyClientCertPem = readPem(cert, "cert");
  options.tls.ProxyClientKeyPem = readPem(key, "key");
  // Without the file, options.auth stays empty, and the relay then accepts any non-empty control
  // id.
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
  auto started = relay::Relay::Start(io.get_executor(), std::move(options));
  if (!started) {
    std::cerr << "tarnwell-relay: " << started.error().text() << "\n";
    return 1;
  }
  auto server = *started;
  std::cout << "listening on " << server->Addr() << std::endl;

  boost::asio::signal_set signals(io, SIGINT, SIGTERM);
  // Sessions are closed before the loop stops. What the closing makes ready may not run any more
  // at that point, so it is picked up after the threads have joined.
  signals.async_wait([&](const boost::system::error_code& ec, int) {
    if (ec) return;
    server->Close();
    io.stop();
  });
  std::vector<std::thread> threads;
  // hardware_concurrency may return 0, hence the floor of two. The main thread is one of the n:
  // with 8, seven threads are started and main runs the loop as the eighth.
  unsigned n = std::max(2u, std::thread::hardware_concurrency());
  for (unsigned i = 1; i < n; ++i) threads.emplace_back([&] { io.run(); });
  io.run();
  for (auto& t : threads) t.join();
  // The sessions were closed just before the threads stopped: run what that made ready (the
  // sessions' ends, their connections' closing packets) so that they end cleanly.
  io.restart();
  auto settle = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  // poll() does not wait, so this ends as soon as a pass finds nothing ready. The deadline stops
  // handlers that keep making new work.
  while (io.poll() > 0 && std::chrono::steady_clock::now() < settle) {
  }
  return 0;
}
