// The tunnel client of one resource service: logged-in control sessions to every configured
// relay over both transports, reconnected for as long as the client runs; a listener of its own
// where other clients open direct sessions; the streams relays and peers open ("StartProxy" data
// streams, "ReqPush" deliveries, "ReqHip" address requests) handed to the owner's callbacks; and
// streams opened toward other clients' services, directly when a peer can be reached and through
// a relay otherwise.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/conn.h"
#include "core/error.h"
#include "core/log.h"
#include "fennox_utils/certkey.h"
#include "http_server/request.h"
#include "http_server/response.h"
#include "proxy/dial.h"
#include "proxy/msg.h"
#include "proxy/sniff.h"

namespace proxy {

// 0 not connected, 1 connecting, 2 connected. A client's state is the best of its handlers'.
enum class ConnState : int { kNotConnected = 0, kConnecting = 1, kConnected = 2 };

// Where a data stream came from. A relay is the trust boundary (it admits only clients holding a
// certificate from the authority and logged in); a direct session is another client, known only
// by its certificate, so the owner serves it as that peer's address, never as a local one.
struct StreamOrigin {
  bool direct = false;
  std::string remoteAddr;  // the relay's or the peer's host:port
};

// A relay refused the login (IsAuthError): true keeps retrying, false stops the whole client.
using OnAuthErr = std::function<bool(const core::Error&)>;
// Serves one data stream (deadlines cleared) for the service named by msg.TargetAddr and
// returns when the proxied connection is over; the stream is the callback's to close.
using OnStartProxy =
    std::function<asio::awaitable<void>(core::ConnPtr stream, StartProxy msg, StreamOrigin origin)>;
using OnReqPush = std::function<void(const ReqPush&)>;
using OnConnStateChanged = std::function<void(ConnState)>;
// Looks at each request RunHttp is about to forward: false answers it with what the filter set
// in the response (and closes the connection after it) instead.
using OnRequestCtx = std::function<bool(http_server::Request&, http_server::Response&)>;

struct ClientOptions {
  // The wait after a failed login attempt before the next one.
  std::chrono::steady_clock::duration retryDelay = std::chrono::seconds(3);
  // Bound on dialling a relay or a peer (the connect and the handshake).
  std::chrono::steady_clock::duration dialTimeout = ioTimeout;
  // A peer that dialled the direct listener has this long to open its first stream and send
  // "Auth" on it; otherwise its session is closed.
  std::chrono::steady_clock::duration loginTimeout = ioTimeout;
  // A refused direct login ("myself", "duplicate", "shutdown") is answered and its session kept
  // open this long before it is closed, so that the peer reads the answer.
  std::chrono::steady_clock::duration refusedHold = ioTimeout;
  // Connections on the direct listener not yet logged in (held refusals included), at most; more
  // are closed at once.
  std::size_t maxPendingLogins = 64;
  // Direct sessions filed per registry (by direction and transport), at most; a login beyond it
  // is refused with "too many sessions".
  std::size_t maxDirectSessions = 64;
  // Addresses taken from a peer's "ReqHip" or "HipResp" and offered in ours, at most, after
  // removing repeats.
  std::size_t maxHipAddrs = 16;
  // false: no direct listener and no direct sessions; every outgoing stream goes through a
  // relay. For a client that must be served as a relay's streams are (a direct session's streams
  // reach only the credentialed endpoints of a service).
  bool directSessions = true;
  // The transports of the relay control sessions: "udp" (QUIC) and "tcp" (TLS over TCP). Both
  // by default; a client measuring or confined to one transport names only that one.
  std::vector<std::string> relayNetworks{"udp", "tcp"};
  // Every session of the tunnel, relay control sessions and direct ones. Its MaxPeerStreams caps
  // the streams a relay or peer may have open on one session.
  MuxConfig mux;
  // The executor each session of the tunnel runs on, dialled or accepted over TCP (for instance
  // IoPool::Next: a session, its connection and its streams on one thread, so that a frame's
  // hops between them are calls, not wake-ups of other threads); unset: the client's.
  std::function<asio::any_io_executor()> connectionExecutor;
};

// The client's view of one relay handler, for status and tests.
struct HandlerState {
  RawAddr serverAddr;
  ConnState state = ConnState::kNotConnected;
};

// Redirects the tunnel client's log lines (default: core::Log()). The logger must outlive every
// client; call it before starting one.
void SetLogger(core::Logger& logger);

// Thread-safe: every operation may be called from any thread. The callbacks run in tasks of the
// client (one per stream; state changes each in a task of its own). The awaitable operations
// may be awaited from a coroutine on any io_context.
class Client {
 public:
  struct Callbacks {
    OnAuthErr onAuthErr;  // required
    OnStartProxy onStartProxy;
    OnReqPush onReqPush;
    OnConnStateChanged onConnStateChanged;
  };

  Client(asio::any_io_executor executor, std::string id, fennox_utils::TlsConfig tls,
         Callbacks callbacks, ClientOptions options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const std::string& Id() const;

  // Listens for direct sessions (unless options.directSessions is false) on every interface at
  // the port of `listenAddr` (":0": a free one), over both transports, admitting peers with a
  // certificate from the authority; then
  // starts one handler per relay address and transport (QUIC and TLS over TCP), each logging in
  // with `token` and keeping its control session. Fails with "client started duplicate" when
  // already started, or with the TLS material's or the listener's error (nothing is started then).
  core::Result<void> Start(const std::string& token, const std::string& listenAddr,
                           const std::vector<std::string>& serverAddrs);
  // Stops every handler (closing its control session and cancelling a login in progress), closes
  // the listener and every direct session, and completes once each handler has ended. Nothing
  // happens when not started. Safe to call more than once and from a callback's task.
  asio::awaitable<void> Stop();

  // A stream to the service `targetAddr` of the client `target`, ready for data: through a
  // direct session already open, else whichever comes first of a new direct session (dialled at
  // the addresses the relays report for the target) and a stream relayed by one of the relays;
  // every other stream is closed. Fails with "get proxy stream from local and server failed".
  asio::awaitable<core::Result<StreamPtr>> GetProxyStream(std::string target, std::string targetAddr);
  // Joins `conn` to a stream to the service `targetAddr` of `target` until both directions end.
  // Fails with "try to proxy myself" for the own id, or GetProxyStream's error.
  asio::awaitable<core::Result<void>> RunProxy(core::ConnPtr conn, std::string target,
                                               std::string targetAddr);
  // Serves the HTTP/1.1 requests of `conn` by forwarding each over a stream to the service
  // `targetAddr` of `target`: one stream is reused by successive requests until the target
  // closes it; when none can be had, a request gets a one-off stream, else 502 with the error.
  // Interim 100 answers are skipped. Fails with "try to proxy myself" for the own id; otherwise
  // ends as the connection's serving ends.
  asio::awaitable<core::Result<void>> RunHttp(std::unique_ptr<HTTPConn> conn, std::string target,
                                              std::string targetAddr, OnRequestCtx filter = nullptr);
  // Delivers `payload` to the client `target` through the first relay that takes it. Fails with
  // "try to push myself" for the own id, or "push to server TARGET payload PAYLOAD error".
  asio::awaitable<core::Result<void>> Push(std::string target, std::string payload);

  // The direct listener's bound "host:port"; empty when not started.
  std::string ListenAddr() const;
  // Direct sessions filed now (all four registries).
  std::size_t DirectSessions() const;
  // Whether a direct session with `target` is filed now, over either transport: one the target
  // dialled (`incoming`) or one this client dialled.
  bool HasDirectSession(const std::string& target, bool incoming) const;

  bool Started() const;
  ConnState State() const;
  // Handlers in start order (QUIC ones first, then TCP), with their states.
  std::vector<HandlerState> Handlers() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace proxy
