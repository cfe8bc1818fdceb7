// Forward: hands one request on to another HTTP server and its answer back, as a reverse proxy
// does, streaming both bodies (neither is held in memory whole).
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <string>
#include <string_view>

#include "core/error.h"
#include "http_server/request.h"
#include "http_server/response.h"

namespace http_server {

namespace asio = boost::asio;

// Whether a header field belongs to one connection only and is never passed on by a proxy:
// Connection, Keep-Alive, Proxy-Authenticate, Proxy-Authorization, Proxy-Connection, TE,
// Trailer, Transfer-Encoding, Upgrade.
bool IsHopByHop(std::string_view name);

// Sends req to the HTTP/1.1 server at address ("host:port", over plain TCP) as method, target
// (path and query, already escaped), req's header fields and body, with Host set to address;
// hop-by-hop fields, those the Connection field names and Expect are left out. The body goes on
// as it is read, with its Content-Length or chunked. The server's answer fills res: status,
// header fields (hop-by-hop ones left out; Content-Length only for HEAD) and a body streamed to
// the client while res is sent.
//
// timeout bounds the whole exchange, the answer's body included: once it has passed, the
// connection to the server is closed. Errors (nothing written to res): the address does not
// resolve or refuses, the exchange fails or times out (ErrTimeout) before the answer's head has
// arrived. A failure while the body is streamed cuts the response short.
asio::awaitable<core::Result<void>> Forward(Request& req, Response& res, std::string address,
                                            std::string target,
                                            std::chrono::milliseconds timeout);

}  // namespace http_server
