// The platform half of the IPC client's socket: how a socket is made that never raises SIGPIPE.
#pragma once

#include <sys/types.h>

#include <cstddef>

#include "core/error.h"
#include "core/unique_fd.h"

namespace finder {

// A new non-blocking, close-on-exec Unix stream socket.
core::Result<core::UniqueFd> OpenUnixSocket();

// send() on a socket made by OpenUnixSocket, never raising SIGPIPE on a peer that has gone: the
// extension runs inside a host that must not die of it.
ssize_t SendNoSignal(int fd, const char* data, std::size_t n);

}  // namespace finder
