// The shared main of the bench servers: serve a handler on 127.0.0.1 until SIGINT or SIGTERM.
#pragma once

#include "http_server/handler.h"

namespace bench {

// Parses a whole decimal number.
bool ParseNumber(const char* text, unsigned long& out);

// How the serving threads share the work.
enum class Reactors {
  kShared,     // one io_context run by every thread (as the daemon runs)
  kPerThread,  // an io_context per thread, each with its own listening socket on the port
               // (SO_REUSEPORT), the way nginx runs one event loop per worker
};

// Reactors from the REACTORS environment variable: "per-thread", or else shared.
Reactors ReactorsFromEnvironment();

// Listens on 127.0.0.1:port (0 picks a free port), prints "listening on 127.0.0.1:<port>" once
// it accepts, and serves handler with threads threads until SIGINT or SIGTERM. Returns the exit
// status (1 when it cannot listen).
int ServeOnLoopback(http_server::Handler handler, unsigned long port, unsigned long threads,
                    Reactors reactors = Reactors::kShared);

}  // namespace bench
