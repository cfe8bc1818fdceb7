// The tunnel client of one resource service: logged-in control sessions to every configured
// relay over both transports, reconnected for as long as the client runs, and the streams the
// relays open on them ("StartProxy" data streams, "ReqPush" deliveries, "ReqHip" address
// requests) handed to the owner's callbacks.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/conn.h"
#include "core/error.h"
#include "core/log.h"
#include "fennox_utils/certkey.h"
#include "proxy/dial.h"
#include "proxy/msg.h"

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

struct ClientOptions {
  // The wait after a failed login attempt before the next one.
  std::chrono::steady_clock::duration retryDelay = std::chrono::seconds(3);
  // Bound on dialling a relay (the connect and the handshake).
  std::chrono::steady_clock::duration dialTimeout = ioTimeout;
  MuxConfig mux;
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
// client (one per stream; state changes each in a task of its own).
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

  // Starts one handler per relay address and transport (QUIC and TLS over TCP), each logging in
  // with `token` and keeping its control session. Fails with "client started duplicate" when
  // already started, or with the TLS material's error (nothing is started then). `listenAddr`
  // names the port for direct sessions with other clients; they are not offered yet (an address
  // request is answered "quic listener not exist"), so it is not used.
  core::Result<void> Start(const std::string& token, const std::string& listenAddr,
                           const std::vector<std::string>& serverAddrs);
  // Stops every handler (closing its control session and cancelling a login in progress) and
  // completes once each has ended. Nothing happens when not started. Safe to call more than
  // once and from a callback's task.
  asio::awaitable<void> Stop();

  bool Started() const;
  ConnState State() const;
  // Handlers in start order (QUIC ones first, then TCP), with their states.
  std::vector<HandlerState> Handlers() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace proxy
