// The loopback control API the desktop app uses: ping, runtime record, log capture, start and
// stop of services, and the services listing. Every answer closes its connection.
#pragma once

#include "http_server/router.h"
#include "service/instance.h"

namespace service {

// The request handler of the control API over the daemon's state; instance must outlive it.
http_server::Handler newApi(Instance& instance);

}  // namespace service
