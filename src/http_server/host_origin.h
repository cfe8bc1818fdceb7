// Keeps web pages in the user's browser away from servers bound to this machine. A page on any
// site can make the browser send requests to a loopback port (a cross-site form POST), and by
// DNS rebinding (its own name answering 127.0.0.1) read the answers too. Browsers always send the
// name they connected to as Host, and the page's origin as Origin on cross-site requests, so a
// request whose Host is not one of ours, or whose Origin is a foreign page, is refused before
// routing.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "http_server/handler.h"

namespace http_server {

struct HostOriginOptions {
  // Names under this domain (and the domain itself) are ours: tunnelled requests carry the
  // service's public host name.
  std::string serviceDomain = "tarnwell.local";
  // Path prefixes served whatever Host and Origin say, compared by whole segments on the cleaned
  // path ("/p2p" covers "/p2p" and "/p2p/x", not "/p2px"): endpoints that check credentials of
  // their own and serve other machines.
  std::vector<std::string> exemptPrefixes;
};

// True for a Host value ("name", "name:port", "[v6]:port") naming this machine: a loopback
// literal (127.0.0.0/8, ::1, ::ffff:127.0.0.0/104), "localhost", or serviceDomain or a name
// under it. Names compare without case; one trailing dot is allowed.
bool AllowedHost(std::string_view host, std::string_view serviceDomain);

// True for an Origin header value that may drive the server: an http or https origin whose host
// AllowedHost accepts. Anything else a browser sends is a foreign page: another site, "null"
// (sandboxed frames, file pages, cross-site redirects) or a non-web scheme.
bool AllowedOrigin(std::string_view origin, std::string_view serviceDomain);

// Answers 400 (text/plain) to a request with more than one Host or more than one Origin field,
// on every path: the check below reads one of them, and a handler or a program behind it might
// read another. Passes every other request on.
Middleware SingleHostAndOrigin();

// SingleHostAndOrigin, then answers 403 (text/plain, "403 Forbidden") to a request whose Host
// fails AllowedHost or whose Origin header, when present, fails AllowedOrigin; passes every
// other request on.
Middleware HostOriginCheck(HostOriginOptions options);

}  // namespace http_server
