// Addresses of the direct-connection exchange ("ReqHip", "HipResp"): ours as we offer them, and
// a peer's as we dial them, without repeats and capped, so that a peer's list never makes us
// dial more than a few places.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "proxy/msg.h"

namespace proxy {

// host:port, the host in brackets when it is an IPv6 address.
std::string joinHostPort(const std::string& host, const std::string& port);

// Every address of every network interface, in the order the system lists them, as text.
std::vector<std::string> interfaceAddrs();

// `addrs` without repeats and without empty entries, in their order, at most `limit` of them.
std::vector<std::string> distinctAddrs(const std::vector<std::string>& addrs, std::size_t limit);

// The addresses a peer reported: its list with its main address (the one toward the relay) last,
// as distinctAddrs; the main address is kept whatever the length of the list.
std::vector<std::string> peerAddrs(const AddrList& addrs, const std::string& addr, std::size_t limit);

}  // namespace proxy
