// The stream multiplexer of the tunnel: many independent byte streams over one connection.
//
// Wire format (all fields big-endian), a 12-byte header before every frame:
//   version(1)=0  type(1)  flags(2)  stream id(4)  length(4)
// types: 0 data (length payload bytes follow), 1 window update (length = bytes freed),
// 2 ping (length = opaque id), 3 go away (length = reason: 0 normal, 1 protocol error,
// 2 internal error); flags: 1 SYN, 2 ACK, 4 FIN, 8 RST.
// The dialling side (client role) numbers its streams 1, 3, 5, ...; the accepting side
// (server role) 2, 4, 6, .... A stream is opened by a window update with SYN and accepted by one
// with ACK (sent when the application accepts it). Every stream starts with a window of 262,144
// bytes each way; the length of the SYN and of the ACK grants the peer the rest of the opening
// side's and the accepting side's receive window (MaxStreamWindowSize, for up to MaxWideStreams
// streams at once; nothing for the others), and a reader returns credit once half of its
// stream's window was taken.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/conn.h"
#include "core/error.h"

namespace proxy {

namespace asio = boost::asio;

// The settings of every session of the tunnel, both roles. Tests shorten the timers.
struct MuxConfig {
  // Streams opened by the peer and not yet accepted; a SYN beyond it is answered with RST.
  std::size_t AcceptBacklog = 256;
  // Streams opened by the peer that may be open at once (accepted or waiting); a SYN beyond it
  // is answered with RST, so a peer cannot make a session hold unbounded streams.
  std::size_t MaxPeerStreams = 1024;
  bool EnableKeepAlive = true;
  std::chrono::steady_clock::duration KeepAliveInterval = std::chrono::seconds(30);
  // Bound on every write to the connection, and on the wait for a ping's reply.
  std::chrono::steady_clock::duration ConnectionWriteTimeout = std::chrono::seconds(10);
  // Receive window of a stream: bytes the peer may send beyond what its reader has taken. Streams
  // start with 262,144 each way and the rest is granted with the SYN or ACK (a smaller value
  // grants nothing). One stream moves at most a window per round trip of its window updates,
  // through every hop of a relay, so the window, not the CPU, bounds a lone bulk stream; and a
  // stream whose reader stops holds up to a window here. Only MaxWideStreams streams of a
  // session hold this window at once; the others keep the initial one, so a peer that opens
  // MaxPeerStreams streams and stops reading makes a session hold about 290 MiB, not 2 GiB.
  // A copy that hands over chunks of up to 1 MiB (Join) needs room for two of them in flight:
  // a relayed download moved 1,200-1,500 MiB/s on loopback with 1 MiB, 1,750-1,940 with 2 MiB,
  // as fast as with 4 MiB.
  std::uint32_t MaxStreamWindowSize = 2 * 1024 * 1024;
  std::size_t MaxWideStreams = 16;
  // An opened stream that the peer has not acknowledged within it ends the session.
  std::chrono::steady_clock::duration StreamOpenTimeout = std::chrono::seconds(75);
  // A stream closed here whose peer has not closed its side within it is reset and dropped.
  std::chrono::steady_clock::duration StreamCloseTimeout = std::chrono::minutes(5);
};

// Errors of sessions and streams.
extern const core::Error ErrSessionShutdown;   // "session shutdown"
extern const core::Error ErrStreamReset;       // "stream reset"
extern const core::Error ErrRemoteGoAway;      // "remote end is not accepting connections"
extern const core::Error ErrStreamsExhausted;  // "streams exhausted"

enum class Role { kClient, kServer };

// One byte stream of a session. Reads end with end of stream (asio::error::eof) once the peer
// half-closed and every byte was read; writes block while the peer's window is used up.
// Close() sends FIN and ends the local side: pending operations end, later bytes from the peer
// are discarded (and credited, so the peer can finish and close). The stream is forgotten once
// the peer closed too, or reset after StreamCloseTimeout. Thread-safe like every Conn: one read and one write outstanding, Close and deadlines from
// any thread. Handlers run on the stream's executor (a strand of its own over the session's
// executor) unless they carry one of their own; a handler's cancellation slot is honoured.
// Destroying a stream that was not closed closes it.
class Stream : public core::Conn {
 public:
  std::uint32_t StreamID() const { return id_; }
  // Half-closes: sends FIN once the writes already made have left; reads go on until the peer
  // closes its side. Later writes fail.
  virtual void CloseWrite() = 0;
  // Aborts the stream at once: sends RST, fails pending and later operations.
  virtual void Reset() = 0;

 protected:
  explicit Stream(std::uint32_t id) : id_(id) {}

 private:
  std::uint32_t id_;
};
using StreamPtr = std::unique_ptr<Stream>;

// A multiplexer session over one connection. It owns the connection and runs a receive task
// and a send task (the only writer of the connection) and, with keepalive on, a ping task.
// Thread-safe: every operation may be called from any thread. Held by shared pointer; the
// session lives as long as its tasks or a holder need it, and Close() ends it.
class Session {
 public:
  virtual ~Session() = default;

  // Opens a stream: the SYN leaves at once and the stream is usable at once (its first bytes may
  // follow before the peer accepts). Fails with ErrSessionShutdown when the session has ended,
  // ErrRemoteGoAway after the peer's go-away, ErrStreamsExhausted when ids ran out.
  virtual asio::awaitable<core::Result<StreamPtr>> OpenStream() = 0;
  // Waits for the next stream the peer opened and acknowledges it (ACK). Fails with
  // ErrSessionShutdown once the session has ended.
  virtual asio::awaitable<core::Result<StreamPtr>> AcceptStream() = 0;
  // Tells the peer no new streams will be accepted (go-away, reason 0); streams already open go
  // on, and every later SYN is answered with RST.
  virtual asio::awaitable<core::Result<void>> GoAway() = 0;
  // Sends a ping and waits for its reply (at most ConnectionWriteTimeout): the round-trip time.
  virtual asio::awaitable<core::Result<std::chrono::steady_clock::duration>> Ping() = 0;

  // Ends the session: closes the connection and fails every stream and pending operation. No
  // go-away is sent. Idempotent.
  virtual void Close() = 0;
  virtual bool IsClosed() const = 0;
  // Completes once the session has ended (closed here, by the peer, or by a failure).
  virtual asio::awaitable<void> Done() = 0;
  // The error that ended the session (ErrSessionShutdown for a plain Close); empty while open.
  virtual std::optional<core::Error> Err() const = 0;
  // Streams open now (both directions, not yet fully closed).
  virtual std::size_t NumStreams() const = 0;

  virtual Role role() const = 0;
  virtual std::string LocalAddr() const = 0;
  virtual std::string RemoteAddr() const = 0;
};
using SessionPtr = std::shared_ptr<Session>;

// Starts a session over `conn` in the given role. Its tasks run on the connection's executor;
// streams get strands of their own over it.
SessionPtr NewSession(core::ConnPtr conn, Role role, MuxConfig config = {});
inline SessionPtr Server(core::ConnPtr conn, MuxConfig config = {}) {
  return NewSession(std::move(conn), Role::kServer, std::move(config));
}

}  // namespace proxy
