// Conn over a connected TCP socket.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include "core/conn.h"

namespace core {

// Takes ownership of a connected socket. Addresses are printed as host:port, IPv6 in brackets.
ConnPtr NewTcpConn(asio::ip::tcp::socket socket);

// "host:port" text of an endpoint: "127.0.0.1:80", "[::1]:80".
std::string EndpointText(const asio::ip::tcp::endpoint& endpoint);

}  // namespace core
