// A download through the tunnel on loopback: a tunnel client "svc" logged in to an in-process
// relay serves MIB MiB on every data stream; another client of the relay asks for a relayed
// stream over TLS and over QUIC and reads it to its end. Beside it, the same bytes over one
// plain loopback TCP connection (the download without the tunnel), and the time from asking the
// relay for a stream to its first byte.
//
// Usage: tunnel_bench [MIB [THREADS]]   (default 1024 MiB, 2 threads)
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/tcp_conn.h"
#include "proxy/client.h"
#include "relay/relay.h"
#include "testing/pki.h"

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

double cpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

// Writes `bytes` bytes to the connection, then closes it.
asio::awaitable<void> serve(core::Conn& conn, std::uint64_t bytes) {
  std::vector<char> buf(256 * 1024, 'x');
  while (bytes > 0) {
    std::size_t n = std::min<std::uint64_t>(bytes, buf.size());
    if (!co_await core::WriteAll(conn, asio::buffer(buf.data(), n))) break;
    bytes -= n;
  }
  conn.Close();
}

// Reads to the end; the bytes read.
asio::awaitable<std::uint64_t> drain(core::Conn& conn) {
  std::vector<char> buf(256 * 1024);
  std::uint64_t total = 0;
  for (;;) {
    auto n = co_await core::ReadSome(conn, asio::buffer(buf));
    if (!n) co_return total;
    total += *n;
  }
}

// Logged in to the relay as "peer" over `network`.
asio::awaitable<proxy::SessionPtr> login(std::string network, std::string relayAddr,
                                         fennox_utils::TlsConfig tls) {
  auto ctx = proxy::NewClientTlsContext(tls);
  proxy::RawAddr target{network, relayAddr};
  auto dialOp = proxy::DialSession(target, std::chrono::seconds(10), *ctx);
  auto session = co_await std::move(dialOp);
  if (!session) throw std::runtime_error("dial: " + session.error().text());
  auto stream = co_await (*session)->OpenStream();
  proxy::Message auth = proxy::Auth{"peer", "t"};
  co_await proxy::WriteMsg(**stream, auth, proxy::ioTimeout);
  proxy::Message resp = proxy::AuthResp{};
  co_await proxy::ReadMsgInto(**stream, resp, proxy::ioTimeout);
  (*stream)->Close();
  co_return *session;
}

// A stream relayed to svc's service `target`.
asio::awaitable<proxy::StreamPtr> hop(proxy::Session& session, std::string target) {
  auto stream = co_await session.OpenStream();
  if (!stream) throw std::runtime_error("open: " + stream.error().text());
  proxy::Message req = proxy::ReqHop{"svc", target};
  co_await proxy::WriteMsg(**stream, req, proxy::ioTimeout);
  proxy::Message resp = proxy::HopResp{};
  co_await proxy::ReadMsgInto(**stream, resp, proxy::ioTimeout);
  if (!std::get<proxy::HopResp>(resp).Error.empty()) throw std::runtime_error("hop refused");
  (*stream)->SetReadDeadline(std::nullopt);
  co_return std::move(*stream);
}

void report(const char* name, std::uint64_t bytes, double seconds, double cpu, double baseline) {
  double mib = static_cast<double>(bytes) / (1024.0 * 1024.0);
  double rate = mib / seconds;
  std::printf("%-28s %9.0f MiB/s  %5.1f%% of direct  %6.2f CPU ms per MiB\n", name, rate,
              baseline > 0 ? 100.0 * rate / baseline : 100.0, 1000.0 * cpu / mib);
}

asio::awaitable<void> run(std::uint64_t bytes, std::string relayAddr, proxy::TestPki& pki) {
  auto ex = co_await asio::this_coro::executor;
  // Without the tunnel: one loopback TCP connection.
  asio::ip::tcp::acceptor acceptor(ex, {asio::ip::address_v4::loopback(), 0});
  asio::ip::tcp::socket client(ex);
  co_await client.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
  auto server = core::NewTcpConn(co_await acceptor.async_accept(asio::use_awaitable));
  auto clientConn = core::NewTcpConn(std::move(client));
  double cpu0 = cpuSeconds();
  auto start = Clock::now();
  auto served = asio::co_spawn(ex, serve(*server, bytes), asio::use_future);
  std::uint64_t got = co_await drain(*clientConn);
  double direct = std::chrono::duration<double>(Clock::now() - start).count();
  double directRate = static_cast<double>(got) / (1024.0 * 1024.0) / direct;
  report("direct loopback TCP", got, direct, cpuSeconds() - cpu0, 0);
  served.wait();

  for (std::string network : {"tcp", "udp"}) {
    auto loginOp = login(network, relayAddr, pki.Config("peer"));
    auto session = co_await std::move(loginOp);
    cpu0 = cpuSeconds();
    start = Clock::now();
    auto hopOp = hop(*session, "web");
    auto stream = co_await std::move(hopOp);
    got = co_await drain(*stream);
    double took = std::chrono::duration<double>(Clock::now() - start).count();
    report(network == "tcp" ? "relay stream over TLS" : "relay stream over QUIC", got, took,
           cpuSeconds() - cpu0, directRate);

    constexpr int kRounds = 200;
    start = Clock::now();
    for (int i = 0; i < kRounds; ++i) {
      auto pingOp = hop(*session, "ping");
      auto ping = co_await std::move(pingOp);
      co_await drain(*ping);
    }
    double each = std::chrono::duration<double>(Clock::now() - start).count() / kRounds;
    std::printf("%-28s %9.0f us from asking the relay to the end of a 1-byte answer\n",
                network == "tcp" ? "stream open over TLS" : "stream open over QUIC", each * 1e6);
    session->Close();
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t mib = argc > 1 ? std::stoull(argv[1]) : 1024;
  int threads = argc > 2 ? std::stoi(argv[2]) : 2;
  std::uint64_t bytes = mib * 1024 * 1024;
  proxy::TestPki pki;
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> pool;
  for (int i = 0; i < threads; ++i) pool.emplace_back([&] { io.run(); });

  relay::Options options;
  options.listen = "127.0.0.1:0";
  options.tls = pki.Config("relay");
  auto relayServer = relay::Relay::Start(io.get_executor(), options);
  if (!relayServer) {
    std::fprintf(stderr, "relay: %s\n", relayServer.error().text().c_str());
    return 1;
  }
  proxy::Client::Callbacks callbacks;
  callbacks.onAuthErr = [](const core::Error&) { return true; };
  callbacks.onStartProxy = [bytes](core::ConnPtr stream, proxy::StartProxy msg,
                                   proxy::StreamOrigin) -> asio::awaitable<void> {
    co_await serve(*stream, msg.TargetAddr == "ping" ? 1 : bytes);
  };
  proxy::Client svc(io.get_executor(), "svc", pki.Config("svc"), std::move(callbacks));
  if (auto started = svc.Start("t", ":0", {(*relayServer)->Addr()}); !started) {
    std::fprintf(stderr, "client: %s\n", started.error().text().c_str());
    return 1;
  }
  while (svc.State() != proxy::ConnState::kConnected || (*relayServer)->Clients().empty()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // both transports logged in
  auto done = asio::co_spawn(io, run(bytes, (*relayServer)->Addr(), pki), asio::use_future);
  try {
    done.get();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench: %s\n", e.what());
  }
  asio::co_spawn(io, svc.Stop(), asio::use_future).get();
  (*relayServer)->Close();
  work.reset();
  io.stop();
  for (auto& t : pool) t.join();
  return 0;
}
