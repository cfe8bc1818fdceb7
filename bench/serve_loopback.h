// The shared main of the bench servers: serve a handler on 127.0.0.1 until SIGINT or SIGTERM.
#pragma once

#include "http_server/handler.h"

namespace bench {

// Parses a whole decimal number.
bool ParseNumber(const char* text, unsigned long& out);

// Listens on 127.0.0.1:port (0 picks a free port), prints "listening on 127.0.0.1:<port>" once
// it accepts, and serves handler with threads threads until SIGINT or SIGTERM. Returns the exit
// status (1 when it cannot listen).
int ServeOnLoopback(http_server::Handler handler, unsigned long port, unsigned long threads);

}  // namespace bench
