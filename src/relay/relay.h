// tarnwell-relay: a relay server for the tunnel, small enough to run on one's own machine.
//
// Tunnel clients dial it over TLS on TCP and over QUIC, both on one port, with a certificate
// from the configured authority, and log in with "Auth" on the first stream of the session. A
// logged-in client is known by its control id (one session per transport); the relay then opens
// "StartProxy" streams to it on request, joins a client's "ReqHop" stream to a stream opened to
// the target client, delivers "ReqPush" and carries "ReqHip" to the target and its "HipResp"
// back. The multiplexer answers pings and its keepalive ends dead sessions, which are dropped.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/conn.h"
#include "core/error.h"
#include "fennox_utils/certkey.h"
#include "proxy/mux.h"

namespace relay {

namespace asio = boost::asio;

// Decides a login: empty to accept, otherwise the refusal text sent back in "AuthResp".
using AuthRule = std::function<std::string(const std::string& controlId, const std::string& token)>;

// A rule from a file of accepted logins, one "CONTROL_ID TOKEN" pair per line ('#' starts a
// comment; a token "*" accepts any token for that id). Tokens are compared in constant time.
// Refusals read "invalid control id or token".
core::Result<AuthRule> AuthRuleFromFile(const std::string& path);

struct Options {
  std::string listen = ":45626";
  fennox_utils::TlsConfig tls;
  // Without a rule, every client with a certificate from the authority may log in.
  AuthRule auth;
  // Sessions accepted and not yet logged in, at most; more are closed at once.
  std::size_t maxPendingLogins = 256;
  // Addresses carried in one "ReqHip" or "HipResp", at most (after removing repeats).
  std::size_t maxHipAddrs = 16;
  proxy::MuxConfig mux;
  // The executor each accepted TCP session runs on (for instance IoPool::Next); unset: the
  // relay's.
  std::function<asio::any_io_executor()> connectionExecutor;
};

class Relay {
 public:
  // Listens on both transports; fails with the listener's error.
  static core::Result<std::shared_ptr<Relay>> Start(asio::any_io_executor executor, Options options);
  virtual ~Relay() = default;

  // The bound "host:port".
  virtual std::string Addr() const = 0;
  // Control ids logged in now, sorted, each once.
  virtual std::vector<std::string> Clients() const = 0;
  // Opens a data stream to the client `controlId` and sends "StartProxy" with `targetAddr`: the
  // returned stream then carries the bytes of one connection to that client's service.
  virtual asio::awaitable<core::Result<core::ConnPtr>> OpenProxy(std::string controlId,
                                                                 std::string targetAddr) = 0;
  // Closes every session of the client; false when it was not logged in.
  virtual bool Kill(const std::string& controlId) = 0;
  // The next login is refused with `error` whatever the rule says.
  virtual void RefuseNextLogin(std::string error) = 0;
  // Stops listening and closes every session.
  virtual void Close() = 0;
};

}  // namespace relay
