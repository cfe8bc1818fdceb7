#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "core/task.h"
#include "proxy/dial.h"
#include "testing/tls.h"
#include "testing/util.h"

namespace proxy {
namespace {

using asio::ip::tcp;
using core::testing::RunTask;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using testing::CertSpec;
using testing::Config;
using testing::Issue;
using testing::MakeCa;
using testing::Pem;

// Certificates shared by the tests. The member order matters: server and client are issued from ca
// in their default initialisers, so ca has to be declared before them. The authority in other is
// never put in a context's trusted roots; it signs the certificates that must be refused.
struct Pki {
  Pem ca = MakeCa("tarnwell test authority");
  Pem other = MakeCa("someone else");
  Pem server = Issue(ca, {"relay", {"localhost"}, {"127.0.0.1"}});
  Pem client = Issue(ca, {"client", {}, {}, false, true});
};

// Built on the first call and kept until the process ends, so the keys are generated once and
// pointers to the members stay valid in the case tables.
const Pki& pki() {
  static const Pki p;
  return p;
}

// Throws when the context cannot be built, so a broken fixture stops the test with the library's
// own message instead of passing on an empty context.
TlsContextPtr clientContext(const Pem& ca, const Pem& own) {
  auto c = NewClientTlsContext(Config(ca, own));
  if (!c) throw std::runtime_error(c.error().text());
  return *c;
}

TlsContextPtr serverContext(const Pem& ca, const Pem& own) {
  auto c = NewServerTlsContext(Config(ca, own));
  if (!c) throw std::runtime_error(c.error().text());
  return *c;
}

asio::awaitable<core::Result<core::ConnPtr>> acceptOne(tcp::acceptor& acceptor, TlsContextPtr tls) {
  tcp::socket socket = co_await acceptor.async_accept(asio::use_awaitable);
  core::ConnPtr raw = core::NewTcpConn(std::move(socket));
  co_return co_await AcceptTLS(std::move(raw), tls, 5s);
}

// The acceptors bind to port 0, so the system picks the port and it can be learnt only from the
// bound socket.
std::string portOf(const tcp::acceptor& a) { return std::to_string(a.local_endpoint().port()); }

// The name is the address without its port, and it is empty for an IP literal, bracketed IPv6
// included. An empty name means there is no host name to check, which the handshake cases below
// rely on when they dial 127.0.0.1.
TEST(TlsTest, ServerNameOfTheDialledAddress) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"127.0.0.1:45626", ""},
      {"[::1]:45626", ""},
      {"relay.example.com:45626", "relay.example.com"},
      {"localhost:7000", "localhost"},
  };
  for (const auto& [address, name] : cases) EXPECT_EQ(tlsServerName(address), name) << address;
}

TEST(TlsTest, ContextsNeedTheirMaterial) {
  auto none = NewClientTlsContext(fennox_utils::TlsConfig{});
  EXPECT_TRUE(!none && none.error().IsKind(core::ErrorKind::kInvalid));
  // The server gets a valid certificate and key but no root, so the missing authority is the one
  // thing left to complain about.
  auto noRoot = NewServerTlsContext(Config(Pem{}, pki().server));
  EXPECT_TRUE(!noRoot && noRoot.error().text() == "tls: no trusted authority");
}

// Who is accepted: the chain to the one authority on both sides, the host name when one was
// dialled, and a client certificate that allows client authentication.
TEST(TlsTest, HandshakeOutcomes) {
  // Each of these differs from the good pair in one respect. This one is signed by the trusted
  // authority and allows both usages, so only its host name can cause a refusal.
  const Pem wrongName = Issue(pki().ca, {"relay", {"relay.example"}, {}});
  const Pem foreignServer = Issue(pki().other, {"relay", {"localhost"}, {"127.0.0.1"}});
  const Pem foreignClient = Issue(pki().other, {"client", {}, {}, false, true});
  // The flags are serverAuth, then clientAuth: the chain is good, but the certificate may not be
  // used by a client.
  const Pem serverOnlyClient = Issue(pki().ca, {"client", {}, {}, true, false});
  // One handshake and what each side should see. The two outcomes are separate because they can
  // differ: a client may finish before the server has judged its certificate, as in TLS 1.3. The
  // pointers refer to the shared certificates or to the locals above, and both outlive the loop.
  struct Case {
    std::string name;
    std::string host;
    const Pem* server;
    const Pem* client;
    std::string clientError;  // empty: the client's handshake succeeds
    bool serverOk;
  };
  const std::vector<Case> cases = {
      {"IP literal: the chain alone", "127.0.0.1", &pki().server, &pki().client, "", true},
      {"host name matches", "localhost", &pki().server, &pki().client, "", true},
      {"host name does not match", "localhost", &wrongName, &pki().client,
       "x509: hostname mismatch (certificate /CN=relay)", false},
      {"server from another authority", "127.0.0.1", &foreignServer, &pki().client,
       "x509: certificate signed by unknown authority (certificate /CN=relay)", false},
      {"client from another authority", "127.0.0.1", &pki().server, &foreignClient, "", false},
      {"client certificate without clientAuth", "127.0.0.1", &pki().server, &serverOnlyClient, "",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunTask([&]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      // Port 0 gives each case a fresh port, so cases do not collide with each other or with a
      // running service.
      tcp::acceptor acceptor(ex, {asio::ip::address_v4::loopback(), 0});
      auto serverTls = serverContext(pki().ca, *c.server);
      auto clientTls = clientContext(pki().ca, *c.client);
      const std::string address = c.host + ":" + portOf(acceptor);
      // Both sides run at once; awaiting one first would leave it waiting for a peer that has not
      // started. Since both return errors as values rather than throwing, a refusal on one side
      // does not cancel the other, and both results can be inspected.
      auto [server, client] =
          co_await (acceptOne(acceptor, serverTls) && dialTCP(address, 5s, clientTls));
      if (c.clientError.empty()) {
        EXPECT_TRUE(client) << client.error().text();
      } else {
        // Compares only the start of the text, so details added after the certificate's subject do
        // not break the case.
        EXPECT_TRUE(!client && client.error().text().starts_with(c.clientError))
            << (client ? "succeeded" : client.error().text());
      }
      EXPECT_EQ(static_cast<bool>(server), c.serverOk) << (server ? "" : server.error().text());
      if (client && server) {
        // Bytes pass both ways.
        EXPECT_TRUE(co_await core::WriteAll(**client, asio::buffer("ping", 4)));
        std::string got(4, '\0');
        EXPECT_TRUE(co_await core::ReadFull(**server, asio::buffer(got)));
        EXPECT_EQ(got, "ping");
      } else if (client) {
        // The server refused after the client's side finished: its first read fails.
        std::array<char, 1> one{};
        auto r = co_await core::ReadSome(**client, asio::buffer(one));
        EXPECT_FALSE(r);
      }
    });
  }
}

TEST(TlsTest, SilentPeerTimesOutAndTheSocketIsClosed) {
  RunTask([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    tcp::acceptor acceptor(ex, {asio::ip::address_v4::loopback(), 0});
    auto clientTls = clientContext(pki().ca, pki().client);
    const std::string address = "127.0.0.1:" + portOf(acceptor);
    auto started = std::chrono::steady_clock::now();
    // The accepting side completes the TCP connection but never answers the handshake, so the dial
    // can end only through its 200 ms limit.
    auto [silent, client] = co_await (acceptor.async_accept(asio::use_awaitable) &&
                                      dialTCP(address, 200ms, clientTls));
    auto took = std::chrono::steady_clock::now() - started;
    EXPECT_TRUE(!client && client.error().Is(ErrTlsHandshakeTimeout));
    if (!client) {
      EXPECT_EQ(client.error().text(), "tls: DialWithDialer timed out");
    }
    // Only the lower bound is checked: a slow machine may take longer, but an earlier return would
    // mean that something other than the limit ended the dial.
    EXPECT_GE(took, 200ms);
    // The client's socket was closed: the silent side reads the hello, then the end.
    core::ConnPtr peer = core::NewTcpConn(std::move(silent));
    std::array<char, 4096> buf{};
    core::Result<std::size_t> r;
    // The hello may arrive in several pieces, so reading goes on until a read fails. The last
    // result then holds the reason, which has to be end of stream.
    do {
      r = co_await core::ReadSome(*peer, asio::buffer(buf));
    } while (r);
    EXPECT_TRUE(r.error().Is(core::ErrEOF)) << r.error().text();
  });
}

// A session over TLS on loopback carries a stream far beyond its window; the accepting side
// serves it with the server role.
TEST(TlsTest, SessionOverTls) {
  RunTask([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    tcp::acceptor acceptor(ex, {asio::ip::address_v4::loopback(), 0});
    auto serverTls = serverContext(pki().ca, pki().server);
    auto clientTls = clientContext(pki().ca, pki().client);
    MuxConfig config;
    config.EnableKeepAlive = false;
    const RawAddr addr{"tcp", "127.0.0.1:" + portOf(acceptor)};
    auto [served, dialled] =
        co_await (acceptOne(acceptor, serverTls) && DialSession(addr, 5s, clientTls, config));
    // ASSERT macros expand to a plain return, which a coroutine does not allow, so the test
    // records the failure and leaves with co_return.
    if (!served || !dialled) {
      ADD_FAILURE() << "no session";
      co_return;
    }
    // DialSession already returns a session, while acceptOne returns a bare TLS connection, so
    // only this side is wrapped here.
    SessionPtr server = NewSession(std::move(*served), Role::kServer, config);
    SessionPtr client = std::move(*dialled);
    EXPECT_EQ(client->role(), Role::kClient);

    // The session is passed as a parameter, not captured: the parameter is copied into the
    // coroutine's frame, while captures would go away with the temporary lambda. The echo ends at
    // the first failed read or write.
    core::Spawn(ex, "echo",
                [](SessionPtr s) -> asio::awaitable<void> {
                  auto st = co_await s->AcceptStream();
                  if (!st) co_return;
                  std::array<char, 16384> buf;
                  for (;;) {
                    auto n = co_await core::ReadSome(**st, asio::buffer(buf));
                    if (!n) break;
                    if (!co_await core::WriteAll(**st, asio::buffer(buf.data(), *n))) break;
                  }
                }(server));
    auto opened = co_await client->OpenStream();
    if (!opened) {
      ADD_FAILURE() << opened.error().text();
      co_return;
    }
    Stream& st = **opened;
    std::string data(1 << 20, '\0');
    // The term i * 7 repeats every 256 bytes, and i / 4096 shifts the pattern by one for each
    // 4096-byte block. Byte 4096 is 28672 + 1, which is 1 modulo 256, while byte 0 is 0. Lost or
    // swapped blocks therefore show up in the comparison.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 4096);
    std::string echoed(data.size(), '\0');
    // Writing and reading have to overlap. If the whole mebibyte were written first, the echo
    // would fill the unread return window, stop reading, and the write would stall.
    auto [wrote, read] = co_await (core::WriteAll(st, asio::buffer(data)) &&
                                   core::ReadFull(st, asio::buffer(echoed)));
    EXPECT_TRUE(wrote);
    EXPECT_TRUE(read);
    EXPECT_TRUE(echoed == data);
    client->Close();
    server->Close();
  });
}

TEST(TlsTest, DialSessionRefusesOtherNetworks) {
  RunTask([&]() -> asio::awaitable<void> {
    // The network name alone must cause the refusal: the expected text names it, and neither the
    // address nor the null context is mentioned.
    const RawAddr addr{"sctp", "127.0.0.1:1"};
    auto s = co_await DialSession(addr, 1s, nullptr);
    EXPECT_TRUE(!s && s.error().text() == "invalid address network sctp");
  });
}

// Join copies both ways between a stream and a TCP connection until one side ends, then both
// are closed and the counts come back.
TEST(JoinTest, SplicesAndEndsBothDirections) {
  RunTask([&]() -> asio::awaitable<void> {
    // Two independent connections: this one is the plain TCP side of the splice, the next one
    // carries the session whose stream is the other side.
    auto tcpPair = co_await core::testing::LoopbackPair();
    auto sessionConns = co_await core::testing::LoopbackPair();
    MuxConfig config;
    config.EnableKeepAlive = false;
    SessionPtr client = NewSession(std::move(sessionConns.client), Role::kClient, config);
    SessionPtr server = NewSession(std::move(sessionConns.server), Role::kServer, config);
    auto opened = co_await client->OpenStream();
    auto accepted = co_await server->AcceptStream();
    if (!opened || !accepted) {
      ADD_FAILURE() << "no stream";
      co_return;
    }
    std::pair<std::uint64_t, std::uint64_t> counts{};
    bool joined = false;
    auto ex = co_await asio::this_coro::executor;
    // The coroutine works on references to the stream, the socket, counts and joined, all held in
    // this test's frame. That is why the test waits for joined before it returns.
    core::Spawn(ex, "join",
                [](core::Conn& a, core::Conn& b, std::pair<std::uint64_t, std::uint64_t>& out,
                   bool& done) -> asio::awaitable<void> {
                  out = co_await Join(a, b);
                  done = true;
                }(**accepted, *tcpPair.server, counts, joined));
    Stream& remote = **opened;   // the far end of the joined stream
    core::Conn& local = *tcpPair.client;  // the far end of the joined TCP connection
    EXPECT_TRUE(co_await core::WriteAll(remote, asio::buffer("request", 7)));
    std::string got(7, '\0');
    EXPECT_TRUE(co_await core::ReadFull(local, asio::buffer(got)));
    EXPECT_EQ(got, "request");
    EXPECT_TRUE(co_await core::WriteAll(local, asio::buffer("response!", 9)));
    std::string back(9, '\0');
    EXPECT_TRUE(co_await core::ReadFull(remote, asio::buffer(back)));
    EXPECT_EQ(back, "response!");
    // The TCP side leaves: the stream ends too.
    local.Close();
    std::array<char, 1> one{};
    auto r = co_await core::ReadSome(remote, asio::buffer(one));
    EXPECT_TRUE(!r && r.error().Is(core::ErrEOF)) << (r ? "data" : r.error().text());
    // Polls for up to 200 rounds of 5 ms, about one second, since the splice finishes on its own
    // some time after the close.
    for (int i = 0; i < 200 && !joined; ++i) {
      auto ex = co_await asio::this_coro::executor;
      asio::steady_timer t(ex, 5ms);
      co_await t.async_wait(asio::use_awaitable);
    }
    EXPECT_TRUE(joined);
    EXPECT_EQ(counts.first, 9u);   // written to the stream
    EXPECT_EQ(counts.second, 7u);  // written to the TCP connection
    client->Close();
    server->Close();
  });
}

// A bulk copy through Join keeps every byte in order while reads run beside the writes and the
// buffers grow, and the source's end finishes both directions with the full count.
TEST(JoinTest, BulkCopyKeepsOrderAndCount) {
  RunTask([&]() -> asio::awaitable<void> {
    auto in = co_await core::testing::LoopbackPair();
    auto out = co_await core::testing::LoopbackPair();
    std::string data(8 * 1024 * 1024 + 12345, '\0');
    std::uint32_t x = 7;
    for (auto& c : data) {
      x = x * 1103515245u + 12345u;
      c = static_cast<char>(x >> 24);
    }
    auto join = Join(*out.server, *in.server);
    auto send = [](core::Conn& c, const std::string& d) -> asio::awaitable<std::uint64_t> {
      EXPECT_TRUE(co_await core::WriteAll(c, asio::buffer(d)));
      c.Close();
      co_return 0;
    }(*in.client, data);
    auto receive = [](core::Conn& c) -> asio::awaitable<std::uint64_t> {
      std::string got;
      std::array<char, 65536> buf;
      while (auto n = co_await core::ReadSome(c, asio::buffer(buf))) got.append(buf.data(), *n);
      co_return std::hash<std::string>{}(got) ^ got.size();
    }(*out.client);
    auto [counts, sent, digest] = co_await (std::move(join) && std::move(send) && std::move(receive));
    EXPECT_EQ(counts.first, data.size());  // written to the out side
    EXPECT_EQ(counts.second, 0u);
    EXPECT_EQ(digest, std::hash<std::string>{}(data) ^ data.size());
  });
}

}  // namespace
}  // namespace proxy
