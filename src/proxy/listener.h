// The listener of direct connections: TLS over TCP and QUIC on one port.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "core/conn.h"
#include "core/error.h"
#include "fennox_utils/certkey.h"
#include "proxy/dial.h"
#include "proxy/quic.h"

namespace proxy {

// Serves one accepted connection, network "tcp" (after the TLS handshake) or "quic" (the
// connection's stream), in a task of its own; the connection ends when it returns and the
// handler has let go of it.
using ConnHandler = std::function<asio::awaitable<void>(std::string network, core::ConnPtr conn)>;

struct ListenerOptions {
  // TCP connections served at once (handshaking or handled); more are closed at once.
  std::size_t maxConnections = 1024;
  // How long an accepted TCP connection has to complete its TLS handshake.
  std::chrono::steady_clock::duration handshakeTimeout = std::chrono::seconds(10);
  // The executor each accepted TCP connection is served on (for instance IoPool::Next); unset:
  // the listener's.
  std::function<asio::any_io_executor()> connectionExecutor;
  QuicListenerOptions quic;
};

class Listener {
 public:
  virtual ~Listener() = default;
  // Network "network", address the bound "host:port" (the real port when 0 was asked for).
  virtual RawAddr Addr() const = 0;
  // Stops both transports: no new connections; QUIC connections end with the socket. Callable
  // from any thread, more than once; also done by the destructor.
  virtual void Close() = 0;
};

// Listens on `address` ("host:port"; empty host: every interface) over TCP with TLS and over
// QUIC on the same port, both requiring a client certificate from the configuration's
// authority. When the UDP port is taken and the port asked for was empty or zero, tries again
// with a new free port, 21 attempts in all; otherwise the QUIC error is returned.
core::Result<std::unique_ptr<Listener>> NewListener(asio::any_io_executor executor,
                                                    const std::string& address,
                                                    const fennox_utils::TlsConfig& tls,
                                                    ConnHandler handler,
                                                    ListenerOptions options = {});

}  // namespace proxy
