// The tunnel's QUIC transport: QUIC version 1 with TLS 1.3 (ngtcp2 and GnuTLS). A tunnel QUIC
// connection carries exactly one bidirectional stream, opened by the dialler, and that stream is
// offered as a core::Conn, so the multiplexer runs over it exactly as over TLS.
//
// Settings of every connection: idle timeout 30 s, keepalive every 15 s, no ECN marks, no
// second stream (the peer gets credit for one bidirectional stream and none unidirectional).
// Peers authenticate each other with certificates from the configuration's authority; the
// listener requires one from the dialler. The application protocol is the configuration's first
// NextProtos entry and must match on both sides.
//
// Packet I/O runs on the executor handed in: each endpoint (one UDP socket: a listener's, or a
// dialled connection's own) has a strand for its socket, timers and connections; no threads.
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

namespace proxy {

namespace asio = boost::asio;

inline constexpr std::chrono::seconds kQuicIdleTimeout{30};
inline constexpr std::chrono::seconds kQuicKeepAlive{15};

// Dials address ("host:port", IPv6 host in brackets) over UDP, completes the handshake and opens
// the connection's stream; all within timeout (the handshake's idle limit). A host name is sent as
// the server name and checked against the server's certificate; for an IP literal the server's
// chain is checked against the authority alone. The returned Conn's Close closes the stream
// (after what was written is delivered) and then the connection with application code 0.
// Cancelling the awaiting coroutine abandons the dial. The connection's packet I/O runs on
// `executor`; none: the caller's.
asio::awaitable<core::Result<core::ConnPtr>> dialQUIC(std::string address,
                                                      std::chrono::steady_clock::duration timeout,
                                                      const fennox_utils::TlsConfig& tls,
                                                      asio::any_io_executor executor = {});

struct QuicListenerOptions {
  // Connections whose handshake or first stream has not arrived yet, at most; more new
  // connections are dropped until one of them is established or given up.
  std::size_t maxPending = 128;
  // How long a connection has to complete its handshake.
  std::chrono::steady_clock::duration handshakeTimeout = std::chrono::seconds(10);
  // How long an established connection may take to open its stream before it is closed.
  std::chrono::steady_clock::duration streamTimeout = std::chrono::seconds(60);
};

// A QUIC listener on one UDP socket; it demultiplexes every connection on it by connection id.
// Each connection that completes its handshake and opens its stream is handed to the handler
// (on the listener's strand; the handler should start a task and return).
class QuicListener {
 public:
  using Handler = std::function<void(core::ConnPtr)>;

  // Binds "host:port" (host empty or an IP literal; port 0 picks one). Errors: the bind error.
  static core::Result<std::unique_ptr<QuicListener>> Listen(asio::any_io_executor executor,
                                                            const std::string& address,
                                                            const fennox_utils::TlsConfig& tls,
                                                            Handler handler,
                                                            QuicListenerOptions options = {});
  virtual ~QuicListener() = default;

  // The bound address, "127.0.0.1:4000" or "[::]:4000".
  virtual std::string Addr() const = 0;
  virtual unsigned short Port() const = 0;
  // Closes the socket: connections not yet handed out end at once, and so do the handed-out
  // ones (their reads end, their writes fail). Callable from any thread, more than once; also
  // done by the destructor.
  virtual void Close() = 0;
};

}  // namespace proxy
