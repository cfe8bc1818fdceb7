/*
 * Decides whether a peer address is loopback by cutting it down to its host text, dropping any
 * IPv6 zone and parsing the rest as IPv4, then IPv6; text that parses as neither is refused.
 */
#include "filemanager/http_admission.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <string>

namespace filemanager {
namespace {

// The address part of "host:port", "[v6]:port" or a bare address.
std::string_view hostOf(std::string_view addr) {
  if (addr.starts_with('[')) {
    auto close = addr.find(']');
    // "[::1]:80" gives "::1"; an unclosed bracket gives an empty host, which neither parse
    // accepts.
    return close == std::string_view::npos ? std::string_view{} : addr.substr(1, close - 1);
  }
  auto colon = addr.find(':');
  if (colon != std::string_view::npos && addr.find(':', colon + 1) == std::string_view::npos) {
    return addr.substr(0, colon);  // exactly one colon: IPv4 with a port
  }
  // Two or more colons mean a bare IPv6 address, so "::1" stays whole.
  return addr;
}

}  // namespace

bool isLocalIP(std::string_view remoteAddr) {
  std::string host(hostOf(remoteAddr));
  if (auto zone = host.find('%'); zone != std::string::npos) host.resize(zone);
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, host.c_str(), &v6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

}  // namespace filemanager
