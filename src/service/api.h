// The loopback control API the desktop app uses: ping, runtime record, log capture, start and
// stop of services, and the services listing. Every answer closes its connection.
#pragma once

#include <string>

#include "http_server/router.h"
#include "service/instance.h"

namespace service {

// The request handler of the control API over the daemon's state; instance must outlive it.
// Requests from web pages are refused before routing (http_server::HostOriginCheck): a Host
// other than a loopback literal, localhost or a name under serviceDomain, or a foreign Origin,
// answers 403.
http_server::Handler newApi(Instance& instance, std::string serviceDomain);

}  // namespace service
