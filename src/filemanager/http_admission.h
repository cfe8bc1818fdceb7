// Which peers the file service admits to its router without credentials of their own.
#pragma once

#include <string_view>

namespace filemanager {

// True when the peer address ("host:port", "[v6]:port" or a bare address) is a loopback address:
// 127.0.0.0/8, ::1 or the IPv4-mapped ::ffff:127.0.0.0/104. Requests from this machine, and
// those the tunnel joins to the file-service listener, come from there. Link-local and
// unique-local peers are other machines and are not admitted: the router's admin routes carry no
// credentials.
bool isLocalIP(std::string_view remoteAddr);

}  // namespace filemanager
