// Server: HTTP/1.1 over TCP connections it accepts or over connections it is given, with
// keep-alive, pipelining, streamed bodies and graceful shutdown.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "core/conn.h"
#include "core/error.h"
#include "http_server/handler.h"

namespace http_server {

struct ServerOptions {
  // From the first byte of a request until its head is complete. (For the first request of a
  // connection, from the connection's start.)
  std::chrono::milliseconds headerReadTimeout = std::chrono::seconds(30);
  // How long a keep-alive connection may wait for its next request.
  std::chrono::milliseconds idleTimeout = std::chrono::seconds(120);
  // Each read of a request body; zero: none.
  std::chrono::milliseconds bodyReadTimeout{0};
  // Each write of a response; zero: none.
  std::chrono::milliseconds writeTimeout{0};
  // The largest request head (request line and header fields); larger ones answer 431.
  std::size_t maxHeaderSize = 64 * 1024;
  // Called with the remote address and the error of each connection accepted by Serve that ends
  // with an error (I/O error, malformed request, header timeout; not a client closing between
  // requests, an idle timeout or shutdown). Runs on the connection's executor: keep it short.
  std::function<void(const std::string& remoteAddr, const core::Error& error)> connectionError;
  // The executor each connection accepted by Serve runs on (core::IoPool::Next, say); unset: the
  // listener's.
  std::function<asio::any_io_executor()> connectionExecutor;
};

// Requests of one connection are handled one after the other (pipelined ones in order); each
// connection runs on a strand of its own, so handlers of different connections run concurrently.
// Malformed requests answer 400 and close the connection.
//
// Every connection, accepted or given, is served by the same code over its Conn. The one place
// where a TCP connection differs is the single read and the single write under it: a
// core::TcpConn is driven through its typed operations, which keep the awaiting coroutine's
// completion handler and executor as they are, where the Conn interface wraps both in type-erased
// objects (a heap allocation and several indirect calls per operation, on every request).
//
// Thread-safe: Serve, ServeConn and Shutdown may be called from any thread. The Server may be
// destroyed while connections still run (they keep what they need alive), but the handler must
// stay usable until Shutdown has completed or every connection has ended.
class Server {
 public:
  explicit Server(Handler handler, ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Accepts connections until the acceptor is closed or Shutdown is called; each connection is
  // served by a task of its own. Accept errors other than those are logged and the loop goes on.
  // Completes without waiting for the connections.
  asio::awaitable<void> Serve(asio::ip::tcp::acceptor& acceptor);

  // Serves one connection until it ends; takes ownership and closes it. Ends normally when the
  // client closes between requests, after a response with "Connection: close", on an idle
  // timeout or on Shutdown; an I/O error, a malformed request or a header timeout end it with
  // that error. After Shutdown it fails at once with kClosed "http: Server closed".
  asio::awaitable<core::Result<void>> ServeConn(core::ConnPtr conn);

  // Stops accepting (closing the acceptors given to Serve), closes idle connections at once, lets running requests finish (their
  // connections then close) and completes when every connection has ended.
  asio::awaitable<void> Shutdown();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace http_server
