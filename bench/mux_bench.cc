// Throughput of the multiplexer on loopback: one stream and 16 parallel streams through a session
// over plain TCP, over TLS and over QUIC, beside raw loopback TCP (the limit) in the same run, and
// the time to open a stream and get its first byte back.
//
// Usage: mux_bench [MIB [THREADS [CASES]]]   (default 1024 MiB per case, 2 threads, and every
// transport; CASES is a comma-separated list of tcp, tls, quic: "tls,quic")
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>

#include <sys/resource.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/tcp_conn.h"
#include "proxy/dial.h"
#include "proxy/mux.h"
#include "proxy/quic.h"
#include "testing/pki.h"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// The two connected ends of one link in this process. tcpPair, tlsPair and quicPair each return
// one ready for use. A coroutine that takes it by value keeps the whole struct, including keep, in
// its frame until it returns.
struct ConnPair {
  core::ConnPtr client;
  core::ConnPtr server;
  std::shared_ptr<void> keep;  // what the connections need alive (a QUIC listener)
};

// Connects before accepting, which works within one coroutine because the acceptor already listens
// and the kernel completes the connection from its backlog. Each socket gets its own strand, so
// its handlers never run at the same time on two pool threads. The acceptor closes on return; the
// two connected sockets do not depend on it.
asio::awaitable<ConnPair> tcpPair() {
  auto ex = co_await asio::this_coro::executor;
  tcp::acceptor acceptor(ex, {asio::ip::address_v4::loopback(), 0});
  tcp::socket client(asio::make_strand(ex));
  co_await client.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
  tcp::socket server = co_await acceptor.async_accept(asio::make_strand(ex), asio::use_awaitable);
  co_return ConnPair{core::NewTcpConn(std::move(client)), core::NewTcpConn(std::move(server)), nullptr};
}

// The development authority (tools/dev-pki): the server pair "relay" (127.0.0.1) and a client.
proxy::TestPki& pki() {
  // Built on the first call, so a run with CASES "tcp" never creates it. Initialization of a local
  // static is thread-safe, which matters as coroutines run on several threads.
  static proxy::TestPki p;
  return p;
}

asio::awaitable<ConnPair> tlsPair() {
  auto server = proxy::NewServerTlsContext(pki().Config("relay"));
  auto client = proxy::NewClientTlsContext(pki().Config("bench"));
  ConnPair raw = co_await tcpPair();
  using namespace asio::experimental::awaitable_operators;
  // Neither handshake starts here: an awaitable runs only once it is awaited. Each side waits for
  // the other's messages, so && must run them together; awaiting accept alone would stall until
  // its timeout. Both contexts stay in this frame until the two have finished.
  auto accept = proxy::AcceptTLS(std::move(raw.server), *server, std::chrono::seconds(5));
  auto dial = proxy::handshakeTLS(std::move(raw.client), *client, "127.0.0.1:1",
                                  std::chrono::seconds(5));
  auto [s, c] = co_await (std::move(accept) && std::move(dial));
  if (!s || !c) throw std::runtime_error("tls handshake failed");
  co_return ConnPair{std::move(*c), std::move(*s), nullptr};
}

// A QUIC connection on loopback: a listener of its own and a dial to it.
asio::awaitable<ConnPair> quicPair() {
  using Accepted =
      asio::experimental::concurrent_channel<void(boost::system::error_code, core::ConnPtr)>;
  auto ex = co_await asio::this_coro::executor;
  // The listener's callback may run before async_receive below, and on another thread. Room for
  // one element lets try_send store the connection without a waiting receiver, and one dial needs
  // no more. The callback shares ownership, so the channel outlives this coroutine if the listener
  // still holds the callback.
  auto accepted = std::make_shared<Accepted>(ex, 1);
  auto listener = proxy::QuicListener::Listen(ex, "127.0.0.1:0", pki().Config("relay"),
                                              [accepted](core::ConnPtr c) {
                                                accepted->try_send(boost::system::error_code(),
                                                                   std::move(c));
                                              });
  if (!listener) throw std::runtime_error("quic listen: " + listener.error().text());
  std::shared_ptr<proxy::QuicListener> keep(std::move(*listener));
  const auto tls = pki().Config("bench");  // the dial refers to it until it completes
  auto dial = proxy::dialQUIC("127.0.0.1:" + std::to_string(keep->Port()), std::chrono::seconds(5),
                              tls);
  auto client = co_await std::move(dial);
  if (!client) throw std::runtime_error("quic dial: " + client.error().text());
  // The listener hands the connection out once the dialler's stream arrives: its first bytes.
  auto hello = co_await core::WriteAll(**client, asio::buffer("x", 1));
  if (!hello) throw std::runtime_error("quic write failed");
  auto server = co_await accepted->async_receive(asio::use_awaitable);
  // Takes the greeting byte off the stream again. Left there, it would be the first byte the
  // multiplexer session reads, ahead of its own data.
  char x;
  if (!co_await core::ReadFull(*server, asio::buffer(&x, 1))) throw std::runtime_error("quic read");
  co_return ConnPair{std::move(*client), std::move(server), keep};
}

// Reads and discards until a read fails, with end of stream and errors treated alike. The caller
// must keep conn alive until this finishes, as only a reference is held.
asio::awaitable<void> sink(core::Conn& conn) {
  std::vector<char> buf(256 * 1024);
  while (co_await core::ReadSome(conn, asio::buffer(buf))) {
  }
}

// Writes the same buffer repeatedly, with a shorter last write if needed: 600 KiB goes out as 256,
// 256 and 88 KiB. It stops at the first failed write and leaves closing to the caller.
asio::awaitable<void> push(core::Conn& conn, std::uint64_t bytes) {
  std::vector<char> buf(256 * 1024, 'x');
  while (bytes > 0) {
    std::size_t n = std::min<std::uint64_t>(bytes, buf.size());
    if (!co_await core::WriteAll(conn, asio::buffer(buf.data(), n))) break;
    bytes -= n;
  }
}

// Pushes `bytes` in total over `streams` streams of a session pair; returns the seconds taken.
asio::awaitable<double> throughMux(ConnPair conns, int streams, std::uint64_t bytes) {
  proxy::MuxConfig config;
  config.EnableKeepAlive = false;
  auto client = proxy::NewSession(std::move(conns.client), proxy::Role::kClient, config);
  auto server = proxy::NewSession(std::move(conns.server), proxy::Role::kServer, config);
  auto ex = co_await asio::this_coro::executor;
  std::vector<std::future<void>> done;
  // Connecting and handshakes are already done, so they are not timed; opening the streams is.
  auto start = Clock::now();
  for (int i = 0; i < streams; ++i) {
    // Opened and accepted in turn before any data is written, so accepted and opened streams pair
    // up by order. Earlier pairs are already transferring while later ones open.
    auto opened = co_await client->OpenStream();
    auto accepted = co_await server->AcceptStream();
    if (!opened || !accepted) throw std::runtime_error("no stream");
    std::shared_ptr<proxy::Stream> out(std::move(*opened));
    std::shared_ptr<proxy::Stream> in(std::move(*accepted));
    // Each direction runs on its own strand, so the pool's threads can work on them in parallel.
    // The lambdas own their streams, which must outlive this loop iteration. With 1024 MiB and 16
    // streams, each pushes 64 MiB.
    done.push_back(asio::co_spawn(
        asio::make_strand(ex),
        [out, bytes, streams]() -> asio::awaitable<void> {
          co_await push(*out, bytes / streams);
          // Ends the sending side so that sink's read loop finishes; otherwise its future would
          // never become ready and the wait below would not end.
          out->CloseWrite();
        },
        asio::use_future));
    done.push_back(asio::co_spawn(asio::make_strand(ex),
                                  [in]() -> asio::awaitable<void> { co_await sink(*in); },
                                  asio::use_future));
  }
  for (auto& d : done) {
    // Polls with a timer because blocking on the future would hold a pool thread that the
    // transfers need; with THREADS 1 it would deadlock. The polling can add about 5 ms to the
    // measured time, which weighs more on small transfers.
    while (d.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      asio::steady_timer t(ex, std::chrono::milliseconds(5));
      co_await t.async_wait(asio::use_awaitable);
    }
  }
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  client->Close();
  server->Close();
  co_return seconds;
}

asio::awaitable<double> rawTcp(std::uint64_t bytes) {
  ConnPair p = co_await tcpPair();
  auto ex = co_await asio::this_coro::executor;
  auto start = Clock::now();
  // sink holds a reference into p, so p must stay in this frame until reader is ready. Closing the
  // client after the push is what ends the sink.
  auto reader = asio::co_spawn(asio::make_strand(ex), sink(*p.server), asio::use_future);
  co_await push(*p.client, bytes);
  p.client->Close();
  while (reader.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    asio::steady_timer t(ex, std::chrono::milliseconds(5));
    co_await t.async_wait(asio::use_awaitable);
  }
  co_return std::chrono::duration<double>(Clock::now() - start).count();
}

// Mean time to open a stream, write one byte and read it back from an echoing server.
asio::awaitable<double> openLatency(ConnPair conns, int rounds) {
  proxy::MuxConfig config;
  config.EnableKeepAlive = false;
  auto client = proxy::NewSession(std::move(conns.client), proxy::Role::kClient, config);
  auto server = proxy::NewSession(std::move(conns.server), proxy::Role::kServer, config);
  auto ex = co_await asio::this_coro::executor;
  // The echo side handles one stream at a time, which is enough because the client reads its byte
  // back before opening the next. It owns the session and ends when AcceptStream fails after the
  // sessions close.
  asio::co_spawn(
      ex,
      [server]() -> asio::awaitable<void> {
        for (;;) {
          auto st = co_await server->AcceptStream();
          if (!st) co_return;
          char c;
          if (co_await core::ReadFull(**st, asio::buffer(&c, 1))) {
            (void)co_await core::WriteAll(**st, asio::buffer(&c, 1));
          }
          (*st)->Close();
        }
      },
      asio::detached);
  auto start = Clock::now();
  for (int i = 0; i < rounds; ++i) {
    auto st = co_await client->OpenStream();
    if (!st) throw std::runtime_error("no stream");
    char c = 'x';
    (void)co_await core::WriteAll(**st, asio::buffer(&c, 1));
    (void)co_await core::ReadFull(**st, asio::buffer(&c, 1));
    (*st)->Close();
  }
  double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count() / rounds;
  client->Close();
  server->Close();
  co_return us;
}

// The process's CPU time (user and system, every thread) so far, in seconds.
double cpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// One case's rate beside the limit's, and the CPU time it took per MiB (which the machine's
// other load moves less than the rate).
void report(const char* name, std::uint64_t bytes, double seconds, double limit, double cpu) {
  // For example, 1024 MiB in 0.5 s is 2048 MiB/s; against a limit of 4096 that prints 50.0%. A
  // limit of 0 marks the baseline itself and prints 100%.
  double mib = static_cast<double>(bytes) / (1 << 20);
  double mbs = mib / seconds;
  std::printf("%-28s %9.0f MiB/s  %5.1f%% of raw TCP  %5.2f ms CPU/MiB\n", name, mbs,
              limit > 0 ? 100.0 * mbs / limit : 100.0, 1000 * cpu / mib);
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t mib = argc > 1 ? std::stoull(argv[1]) : 1024;
  int threads = argc > 2 ? std::stoi(argv[2]) : 2;
  std::string cases = argc > 3 ? argv[3] : "tcp,tls,quic";
  std::uint64_t bytes = mib << 20;
  asio::io_context ctx;
  // Keeps ctx.run() from returning while no coroutine is pending, such as between cases; the pool
  // threads would otherwise exit early.
  auto work = asio::make_work_guard(ctx);
  std::vector<std::thread> pool;
  for (int i = 0; i < threads; ++i) pool.emplace_back([&] { ctx.run(); });
  // Blocks the main thread, which is not in the pool, until the coroutine ends, and rethrows its
  // exception. That wait also makes it valid for fn to capture locals by reference.
  auto run = [&](auto fn) { return asio::co_spawn(ctx, fn, asio::use_future).get(); };

  struct Transport {
    const char* name;
    asio::awaitable<ConnPair> (*pair)();
  };
  std::vector<Transport> transports;
  for (Transport t : {Transport{"TCP", &tcpPair}, Transport{"TLS", &tlsPair},
                      Transport{"QUIC", &quicPair}}) {
    std::string lower(t.name);
    for (auto& c : lower) c = static_cast<char>(std::tolower(c));
    // The added commas make this a match of whole items: ",tls,quic," contains ",tls,". Only the
    // table's name is lowercased, so CASES must be in lower case without spaces. The order run is
    // the table's, and a repeated item runs once.
    if (("," + cases + ",").find("," + lower + ",") != std::string::npos) transports.push_back(t);
  }

  double cpu = cpuSeconds();
  // Runs whatever CASES says, and first, since every later rate is reported relative to it.
  double raw = run([&] { return rawTcp(bytes); });
  double rawMbs = static_cast<double>(bytes) / (1 << 20) / raw;
  report("raw loopback TCP", bytes, raw, 0, cpuSeconds() - cpu);
  for (int streams : {1, 16}) {
    for (const auto& t : transports) {
      // Taken before the pair is made, so the CPU figure includes connecting and handshakes, while
      // seconds covers only throughMux's timed part.
      cpu = cpuSeconds();
      double seconds = run([&]() -> asio::awaitable<double> {
        ConnPair p = co_await t.pair();
        auto op = throughMux(std::move(p), streams, bytes);
        co_return co_await std::move(op);
      });
      std::string name =
          std::string("mux over ") + t.name + ", " + std::to_string(streams) + " stream(s)";
      report(name.c_str(), bytes, seconds, rawMbs, cpuSeconds() - cpu);
    }
  }
  std::string open = "open a stream + 1-byte echo:";
  for (const auto& t : transports) {
    double us = run([&]() -> asio::awaitable<double> {
      ConnPair p = co_await t.pair();
      auto op = openLatency(std::move(p), 2000);
      co_return co_await std::move(op);
    });
    char text[64];
    std::snprintf(text, sizeof text, " %.1f us over %s,", us, t.name);
    open += text;
  }
  open.pop_back();
  std::printf("%s\n", open.c_str());
  // Dropping the guard lets run() return once the remaining handlers are done, so the joins can
  // complete.
  work.reset();
  for (auto& t : pool) t.join();
}
