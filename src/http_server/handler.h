// The form of every request handler and of the wrappers around them.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <functional>

#include "http_server/request.h"
#include "http_server/response.h"

namespace http_server {

namespace asio = boost::asio;

// Handles one request by filling in the response; the server writes the response once the
// handler returns. An exception escaping a handler answers 500 (or closes the connection when the
// answer was already under way) and is logged; the server goes on.
using Handler = std::function<asio::awaitable<void>(Request&, Response&)>;

// Wraps a handler in another (logging, headers, admission checks ...).
using Middleware = std::function<Handler(Handler)>;

}  // namespace http_server
