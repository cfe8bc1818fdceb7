/*
 * Runs a RequestParser once over a buffer and reports a whole head, an incomplete one or an error.
 */
#include "http_server/request_head.h"

#include <algorithm>
#include <cstdint>
#include <limits>

#include "http_server/request_parser.h"

namespace http_server {

namespace http = boost::beast::http;

core::Result<std::size_t> ParseRequestHead(std::string_view data, Request& req, std::size_t maxSize) {
  req.Reset();
  RequestParser parser(req);
  parser.header_limit(static_cast<std::uint32_t>(
      std::min<std::size_t>(maxSize, std::numeric_limits<std::uint32_t>::max())));
  // Without this, a large Content-Length could fail the head parse.
  parser.body_limit(boost::none);
  if (data.empty()) return 0;
  boost::system::error_code ec;
  std::size_t used = parser.put(asio::buffer(data.data(), data.size()), ec);
  // Once data reaches maxSize, an unfinished head can no longer fit, so it becomes an error.
  if (ec == http::error::need_more || (!ec && !parser.is_header_done())) {
    if (data.size() < maxSize) return 0;
    ec = http::error::header_limit;
  }
  if (ec) return core::Fail(core::ErrorKind::kInvalid, ec.message());
  return used;
}

}  // namespace http_server
