#include "proxy/dial.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/accept_loop.h"
#include "core/tcp_conn.h"
#include "core/timeout.h"
#include "proxy/quic.h"

namespace proxy {

namespace {

using asio::ip::tcp;
// Makes an operation return its error code in a tuple instead of throwing, so failures can be
// passed on as Results.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

}  // namespace

core::Result<std::pair<std::string, std::string>> SplitHostPort(const std::string& address) {
  // The last colon separates the port, so colons inside an IPv6 host are kept: "[::1]:443" gives
  // "::1" and "443". The port text is not checked here.
  auto colon = address.rfind(':');
  if (colon == std::string::npos) {
    return core::Fail(core::ErrorKind::kInvalid, "address " + address + ": missing port in address");
  }
  std::string host = address.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return std::make_pair(host, address.substr(colon + 1));
}

namespace {

asio::awaitable<core::Result<core::ConnPtr>> connectTCP(std::string address,
                                                        asio::any_io_executor executor) {
  auto hostPort = SplitHostPort(address);
  if (!hostPort) co_return std::unexpected(hostPort.error());
  // Resolved on the caller's context, not the connection's: a context keeps a thread for its
  // name lookups once it made one, and the connection's may be any context of a pool.
  tcp::resolver resolver(co_await asio::this_coro::executor);
  auto [rerr, endpoints] = co_await resolver.async_resolve(hostPort->first, hostPort->second, kTuple);
  if (rerr) co_return std::unexpected(core::Error::FromCode(rerr, "dial tcp " + address));
  tcp::socket socket(core::ConnectionStrand(executor));
  auto [cerr, ep] = co_await asio::async_connect(socket, endpoints, kTuple);
  if (cerr) co_return std::unexpected(core::Error::FromCode(cerr, "dial tcp " + address));
  co_return core::NewTcpConn(std::move(socket));
}

}  // namespace

asio::awaitable<core::Result<core::ConnPtr>> dialTCP(const std::string& address,
                                                     std::chrono::steady_clock::duration timeout,
                                                     const TlsContextPtr& tls,
                                                     asio::any_io_executor executor) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  if (!executor) executor = co_await asio::this_coro::executor;
  auto connect = connectTCP(address, std::move(executor));
  core::Result<core::ConnPtr> conn = nullptr;
  if (timeout > std::chrono::steady_clock::duration::zero()) {
    conn = co_await core::WithTimeout(std::move(connect), timeout);
  } else {
    conn = co_await std::move(connect);
  }
  if (!conn) {
    if (conn.error().Is(core::ErrTimeout)) {
      co_return core::Fail(core::ErrorKind::kTimeout, "dial tcp " + address + ": i/o timeout");
    }
    co_return std::unexpected(conn.error());
  }
  if (!tls) co_return conn;
  auto left = timeout > std::chrono::steady_clock::duration::zero()
                  ? std::max(deadline - std::chrono::steady_clock::now(),
                             std::chrono::steady_clock::duration(1))
                  : timeout;
  co_return co_await handshakeTLS(std::move(*conn), tls, address, left);
}

asio::awaitable<core::Result<SessionPtr>> DialSession(const RawAddr& addr,
                                                      std::chrono::steady_clock::duration timeout,
                                                      const TlsContextPtr& tls, MuxConfig config,
                                                      asio::any_io_executor executor) {
  core::Result<core::ConnPtr> conn = core::Fail(core::ErrorKind::kInvalid, "no TLS configuration");
  if (addr.Network() == "tcp") {
    conn = co_await dialTCP(addr.String(), timeout, tls, std::move(executor));
  } else if (addr.Network() == "udp") {
    if (tls) {
      conn = co_await dialQUIC(addr.String(), timeout, tls->material, std::move(executor));
    }
  } else {
    co_return core::Fail(core::ErrorKind::kInvalid, "invalid address network " + addr.Network());
  }
  if (!conn) co_return std::unexpected(conn.error());
  (*conn)->SetReadDeadline(std::nullopt);
  (*conn)->SetWriteDeadline(std::nullopt);
  co_return NewSession(std::move(*conn), Role::kClient, std::move(config));
}

}  // namespace proxy
