/*
 * Decides from a request's Host and Origin values whether it may reach the wrapped handler. Both
 * middlewares first refuse repeated headers with 400; HostOriginCheck then skips the name checks
 * for exempt path prefixes and otherwise answers 403 unless both values pass. AllowedOrigin strips
 * the scheme and hands the remainder to AllowedHost, so both headers are judged by one rule. A
 * refusal fills in the response and returns without calling next.
 */
#include "http_server/host_origin.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <memory>
#include <utility>

#include "core/file_util.h"
#include "http_server/request.h"
#include "http_server/response.h"

namespace http_server {
namespace {


bool allDigits(std::string_view s) {
  return !s.empty() && s.size() <= 5 &&
         std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool loopbackV4(std::string_view text) {
  if (text.size() >= INET_ADDRSTRLEN) return false;
  std::string s(text);
  in_addr addr{};
  return ::inet_pton(AF_INET, s.c_str(), &addr) == 1 && (ntohl(addr.s_addr) >> 24) == 127;
}

bool loopbackV6(std::string_view text) {
  if (text.size() >= INET6_ADDRSTRLEN) return false;
  std::string s(text);
  in6_addr addr{};
  if (::inet_pton(AF_INET6, s.c_str(), &addr) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&addr)) return true;
  // In a mapped address the IPv4 part fills bytes 12 to 15, so byte 12 is its first octet.
  return IN6_IS_ADDR_V4MAPPED(&addr) && addr.s6_addr[12] == 127;
}

bool ourName(std::string_view name, std::string_view serviceDomain) {
  if (name.ends_with('.')) name.remove_suffix(1);
  if (name.empty()) return false;
  if (core::EqualFold(name, "localhost")) return true;
  if (serviceDomain.empty()) return false;
  if (core::EqualFold(name, serviceDomain)) return true;
  // A suffix match needs a dot in front of it. For "abc.tarnwell.local" and a 14-character domain,
  // index 18 - 14 - 1 = 3 is that dot; in "eviltarnwell.local" it is "l", so the name is refused.
  return name.size() > serviceDomain.size() + 1 &&
         name[name.size() - serviceDomain.size() - 1] == '.' &&
         core::EqualFold(name.substr(name.size() - serviceDomain.size()), serviceDomain);
}

bool underPrefix(std::string_view path, std::string_view prefix) {
  // Dropping the slash lets "/sync/" cover "/sync" itself. A prefix of "/" becomes empty and
  // covers every path that starts with a slash.
  if (prefix.ends_with('/')) prefix.remove_suffix(1);
  return path.starts_with(prefix) && (path.size() == prefix.size() || path[prefix.size()] == '/');
}

// Answers 400 when req carries Host or Origin more than once; whether it did.
bool refusedRepeated(const Request& req, Response& res) {
  for (std::string_view name : {"Host", "Origin"}) {
    if (req.Header().Values(name).size() > 1) {
      res.SetStatus(400);
      res.Header().Set("Content-Type", "text/plain; charset=utf-8");
      res.SetBody("400 Bad Request: more than one " + std::string(name) + " header");
      return true;
    }
  }
  return false;
}

}  // namespace

bool AllowedHost(std::string_view host, std::string_view serviceDomain) {
  if (host.starts_with('[')) {
    auto close = host.find(']');
    if (close == std::string_view::npos) return false;
    std::string_view rest = host.substr(close + 1);
    if (!rest.empty() && !(rest[0] == ':' && allDigits(rest.substr(1)))) return false;
    return loopbackV6(host.substr(1, close - 1));
  }
  // Only the last colon is split off: "localhost:8123:1" leaves "localhost:8123", which neither
  // check below accepts.
  if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
    if (!allDigits(host.substr(colon + 1))) return false;
    host = host.substr(0, colon);
  }
  return loopbackV4(host) || ourName(host, serviceDomain);
}

bool AllowedOrigin(std::string_view origin, std::string_view serviceDomain) {
  std::string_view rest;
  if (origin.size() > 7 && core::EqualFold(origin.substr(0, 7), "http://")) {
    rest = origin.substr(7);
  } else if (origin.size() > 8 && core::EqualFold(origin.substr(0, 8), "https://")) {
    rest = origin.substr(8);
  } else {
    return false;
  }
  // An origin is scheme://host[:port] and nothing more; user info would hide the real host.
  if (rest.find_first_of("/?#@") != std::string_view::npos) return false;
  return AllowedHost(rest, serviceDomain);
}

Middleware SingleHostAndOrigin() {
  return [](Handler next) -> Handler {
    return [next = std::move(next)](Request& req, Response& res) -> asio::awaitable<void> {
      if (refusedRepeated(req, res)) co_return;
      co_await next(req, res);
    };
  };
}

Middleware HostOriginCheck(HostOriginOptions options) {
  auto shared = std::make_shared<const HostOriginOptions>(std::move(options));
  return [shared](Handler next) -> Handler {
    // The captures live in the handler object, not in the coroutine, so the handler must outlive
    // the awaitable it returns.
    return [shared, next = std::move(next)](Request& req, Response& res) -> asio::awaitable<void> {
      if (refusedRepeated(req, res)) co_return;
      const HostOriginOptions& o = *shared;
      bool exempt = false;
      if (!o.exemptPrefixes.empty()) {
        // Cleaning comes before the prefix test so that "/p2p/../api/x" is judged as "/api/x" and
        // gains no exemption.
        std::string path = core::CleanPath("/" + req.Path());
        exempt = std::any_of(o.exemptPrefixes.begin(), o.exemptPrefixes.end(),
                             [&](const std::string& prefix) { return underPrefix(path, prefix); });
      }
      if (!exempt) {
        bool hostOk = AllowedHost(req.Host(), o.serviceDomain);
        bool originOk = !req.Header().Has("Origin") ||
                        AllowedOrigin(req.Header().Get("Origin"), o.serviceDomain);
        if (!hostOk || !originOk) {
          res.SetStatus(403);
          res.Header().Set("Content-Type", "text/plain; charset=utf-8");
          res.SetBody("403 Forbidden");
          co_return;
        }
      }
      co_await next(req, res);
    };
  };
}

}  // namespace http_server
