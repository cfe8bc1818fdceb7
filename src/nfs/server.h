// The NFS server: MOUNT and NFS version 3 over ONC RPC on TCP connections it accepts or is given.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <array>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

#include "core/conn.h"
#include "core/error.h"
#include "nfs/handler.h"

namespace nfs {

namespace asio = boost::asio;

struct ServerOptions {
  // A connection with no record begun for this long is closed (clients reconnect when they need
  // the server again).
  std::chrono::milliseconds idleTimeout = std::chrono::minutes(5);
  // Once a record has begun, all of it must arrive within this time, however it trickles in.
  std::chrono::milliseconds recordTimeout = std::chrono::seconds(30);
  // The largest record accepted; a larger one closes the connection. Room for the largest READ
  // and WRITE clients send (1 MiB) many times over.
  std::size_t maxRecordSize = 16 * 1024 * 1024 + 64 * 1024;
  // Connections served at once; more are closed as they come (core::AcceptLoop, which logs the
  // refusals). From 7/8 of it on, each new connection first closes the connection that has waited
  // longest for its next request with no reply owed, so a flood of idle or stalled connections
  // never keeps a real client out.
  std::size_t maxConnections = 1024;
  // The executor each accepted connection is served on (core::IoPool::Next, say): on a context of
  // one thread a call's reading, answering and reply writing never wake another I/O thread.
  // Unset: the acceptor's.
  std::function<asio::any_io_executor()> connectionExecutor;
};

// The requests of a connection are answered concurrently (16 at most waiting for their turn),
// the replies written in request order. Procedures that may block (file data in bulk, syncing,
// listing a directory, changes) run on the blocking pool so that they never hold the I/O
// threads; those that make a few metadata calls run on the connection's strand (Runs in rpc.h),
// and while no earlier reply waits to be written their reply is written at once by the reader.
// Thread-safe.
class Server {
 public:
  explicit Server(std::shared_ptr<Handler> handler, ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The write verifier WRITE and COMMIT answer; all zero until serving starts, which fills it
  // from the system's random source unless it was set.
  std::array<char, 8> ID{};

  // Accepts connections until the acceptor is closed, then closes every connection and returns
  // kCanceled "listener closed". Accept failures (descriptor exhaustion, aborted connections)
  // pause the loop 5 ms, doubling up to 1 s; they never end it.
  asio::awaitable<core::Result<void>> Serve(asio::ip::tcp::acceptor& acceptor);

  // Serves one connection until it ends; takes ownership and closes it.
  asio::awaitable<void> ServeConn(core::ConnPtr conn);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace nfs
