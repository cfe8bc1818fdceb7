// Reaching relays and peers: TLS over TCP (OpenSSL), sessions over it, and the splice of two
// connections.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "core/conn.h"
#include "core/error.h"
#include "fennox_utils/certkey.h"
#include "proxy/mux.h"

namespace proxy {

namespace asio = boost::asio;

// The host and port of "host:port" or "[v6]:port" (the brackets removed); kInvalid
// "address A: missing port in address" without a colon.
core::Result<std::pair<std::string, std::string>> SplitHostPort(const std::string& address);

// A dial target: network "tcp" or "udp" and a host:port address ("[::1]:45626" for IPv6).
struct RawAddr {
  std::string network;
  std::string address;
  const std::string& Network() const { return network; }
  const std::string& String() const { return address; }
};

// The error of a TLS handshake that did not finish in time: "tls: DialWithDialer timed out",
// of kind kTimeout.
extern const core::Error ErrTlsHandshakeTimeout;

// TLS settings built once from the peer-to-peer material (one trusted authority, one certificate
// and key, the ALPN names) and shared by every connection made with them. Both sides present
// their certificate and accept only a peer whose certificate chains to the authority; a client
// certificate must also allow client authentication, a server's server authentication.
class TlsContext {
 public:
  virtual ~TlsContext() = default;
  // The material the context was made from: the QUIC transport (GnuTLS) builds its own from it.
  fennox_utils::TlsConfig material;
};
using TlsContextPtr = std::shared_ptr<const TlsContext>;

// Context for dialling; fails (kInvalid) when the material does not load.
core::Result<TlsContextPtr> NewClientTlsContext(const fennox_utils::TlsConfig& config);
// Context for the accepting side (client certificates required).
core::Result<TlsContextPtr> NewServerTlsContext(const fennox_utils::TlsConfig& config);

// Runs the client handshake over `raw` (which it takes) with the host of `address` as the
// server name when it is a host name, or, for an IP literal, the chain check alone. Fails with
// ErrTlsHandshakeTimeout after `timeout` (zero: no limit) or the handshake's error; the raw
// connection is closed on every failure.
asio::awaitable<core::Result<core::ConnPtr>> handshakeTLS(core::ConnPtr raw,
                                                          const TlsContextPtr& tls,
                                                          const std::string& address,
                                                          std::chrono::steady_clock::duration timeout);

// Runs the server handshake over an accepted connection: for the listener of the direct
// transport and the relay. The same timeout rule and error as handshakeTLS.
asio::awaitable<core::Result<core::ConnPtr>> AcceptTLS(core::ConnPtr raw, const TlsContextPtr& tls,
                                                       std::chrono::steady_clock::duration timeout);

// The TLS server name for dialling `address` (host:port): its host when that is a host name,
// empty for an IP literal (those peers are checked by their chain alone).
std::string tlsServerName(const std::string& address);

// Connects to host:port over TCP within `timeout` (the connect and the whole dial), then, with
// a TLS context, runs handshakeTLS within the same timeout. Without one the plain connection is
// returned. The connection runs on `executor` (a strand of it on a pool of threads); none: the
// caller's.
asio::awaitable<core::Result<core::ConnPtr>> dialTCP(const std::string& address,
                                                     std::chrono::steady_clock::duration timeout,
                                                     const TlsContextPtr& tls,
                                                     asio::any_io_executor executor = {});

// Dials `addr` and starts a client-role session over the connection. Network "tcp" is TLS over
// TCP, "udp" QUIC (the session runs over the connection's one stream); any other network fails
// with "invalid address network %s". The connection and the session's tasks run on `executor`
// (for instance IoPool::Next, so that a session's hops are calls on one thread); none: the
// caller's.
asio::awaitable<core::Result<SessionPtr>> DialSession(const RawAddr& addr,
                                                      std::chrono::steady_clock::duration timeout,
                                                      const TlsContextPtr& tls,
                                                      MuxConfig config = {},
                                                      asio::any_io_executor executor = {});

// Copies both ways between a and b until both directions ended; a direction that ends closes
// both connections, which ends the other one. Returns the bytes written to a and to b.
asio::awaitable<std::pair<std::uint64_t, std::uint64_t>> Join(core::Conn& a, core::Conn& b);

}  // namespace proxy
