// The one accept loop of every listener (IPC socket, control API, HTTP servers, NFS, tunnel).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include <cstddef>
#include <functional>
#include <string>

namespace core {

namespace asio = boost::asio;

struct AcceptOptions {
  // The listener's name: the name of its connection tasks and of its refusal messages.
  std::string name = "listener";
  // Logged at error level, with the failing error, for an accept error.
  std::string errorText = "listener accept error";
  // The most connections served at once; a connection over it is closed at once. 0: no cap.
  std::size_t maxConnections = 0;
  // Called (on the ending connection's executor) whenever the last served connection ends, with
  // the most connections served at once since the previous call.
  std::function<void(std::size_t peak)> onIdle;
  // The executor each accepted connection is served on (for instance IoPool::Next); unset: the
  // acceptor's.
  std::function<asio::any_io_executor()> connectionExecutor;
};

template <typename Socket>
using ConnTask = std::function<asio::awaitable<void>(Socket)>;

// A strand for one connection: its handlers run one after the other. Over an io_context's
// executor the strand is built on the concrete executor type, small enough for any_io_executor to
// hold in place: the work tracking that every composed operation asks of it then allocates
// nothing. An io_context made for one thread (concurrency hint 1) serialises every handler
// already: its executor is returned as it is.
asio::any_io_executor ConnectionStrand(const asio::any_io_executor& executor);
// Whether the handlers of `executor` run one after the other: a strand, or the executor of an
// io_context made for one thread.
bool IsSerial(const asio::any_io_executor& executor);

// Accepts connections until the acceptor is closed or the loop is cancelled, and serves each in a
// task of its own (Spawn) running serve(socket) on a strand of its own (ConnectionStrand) of the
// acceptor's executor, or of options.connectionExecutor's.
// Accepted sockets are close-on-exec.
//
// An accept error (out of descriptors or memory, an aborted connection, anything but a closed
// acceptor) is logged and the loop pauses before it accepts again: 5 ms, doubling up to 1 s, back
// to 5 ms after the next success. It never ends the loop and never spins.
//
// With a cap, a connection accepted while maxConnections are being served is closed without a
// word. A flood of them is logged once at warning level ("<name>: too many connections, refusing
// new ones") when it starts and once at info level ("<name>: accepting connections again", with
// the count refused) at the first connection served once no more than half the cap are in use.
//
// The acceptor must outlive the loop; like any Asio object it is closed from its own executor.
asio::awaitable<void> AcceptLoop(asio::ip::tcp::acceptor& acceptor,
                                 ConnTask<asio::ip::tcp::socket> serve, AcceptOptions options);
asio::awaitable<void> AcceptLoop(asio::local::stream_protocol::acceptor& acceptor,
                                 ConnTask<asio::local::stream_protocol::socket> serve,
                                 AcceptOptions options);

}  // namespace core
