#include "proxy/hip_addrs.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>

namespace proxy {

std::string joinHostPort(const std::string& host, const std::string& port) {
  return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + port;
}

std::vector<std::string> interfaceAddrs() {
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr) continue;
    char text[INET6_ADDRSTRLEN] = {};
    if (i->ifa_addr->sa_family == AF_INET) {
      ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, text, sizeof text);
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(i->ifa_addr)->sin6_addr, text, sizeof text);
    } else {
      continue;
    }
    out.emplace_back(text);
  }
  ::freeifaddrs(list);
  return out;
}

std::vector<std::string> distinctAddrs(const std::vector<std::string>& addrs, std::size_t limit) {
  std::vector<std::string> out;
  for (const auto& a : addrs) {
    if (out.size() >= limit) break;
    if (!a.empty() && std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
  }
  return out;
}

std::vector<std::string> peerAddrs(const AddrList& addrs, const std::string& addr, std::size_t limit) {
  if (addr.empty() || limit == 0) return distinctAddrs(addrs.value_or(std::vector<std::string>{}), limit);
  std::vector<std::string> others;
  for (const auto& a : addrs.value_or(std::vector<std::string>{})) {
    if (a != addr) others.push_back(a);
  }
  std::vector<std::string> out = distinctAddrs(others, limit - 1);
  out.push_back(addr);
  return out;
}

}  // namespace proxy
