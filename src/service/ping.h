// The single-instance check: asks whatever listens on a loopback port whether it is a daemon.
#pragma once

#include <chrono>
#include <string>

namespace service {

inline constexpr char kPingPath[] = "/fennox/tarnwell/service/ping";
inline constexpr char kPong[] = ".fennox.tarnwell.service.pong";

// True when GET http://127.0.0.1:PORT/fennox/tarnwell/service/ping succeeds within the timeout
// and its body is exactly the pong text; the status code is not looked at.
bool pingDaemon(const std::string& port, std::chrono::milliseconds timeout);

}  // namespace service
