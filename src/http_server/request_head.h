// ParseRequestHead: the server's request-head parser for code that looks at a request before (or
// instead of) serving it, such as the connection sniffer that routes on the Host.
#pragma once

#include <cstddef>
#include <string_view>

#include "core/error.h"
#include "http_server/request.h"

namespace http_server {

// Parses the request head at the start of data into req (which is Reset first): method, target
// (and from it the path, query and host), version, header fields, and the host from the Host
// header when the target names none. Returns the length of the head, or 0 when data does not yet
// hold a whole head. Fails with kInvalid for a malformed head (the parser's text, e.g. "bad
// target" for a target with a bad escape) and with kInvalid "header limit exceeded" for a head
// longer than maxSize. Only the head is looked at: whatever body the head announces, of any
// length, may follow it in data.
core::Result<std::size_t> ParseRequestHead(std::string_view data, Request& req, std::size_t maxSize);

}  // namespace http_server
