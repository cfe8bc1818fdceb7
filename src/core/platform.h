// What the daemon asks of the operating system, one implementation per platform
// (platform_linux.cc, platform_darwin.cc; what POSIX gives alike is in platform.cc). All functions
// are thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace core {

// The path of the running executable as the system reports it. On Linux it is absolute; on macOS
// it may be relative to the directory the process started in.
Result<std::string> ExecutablePath();

// The computer's stable identifier: Linux the trimmed content of /etc/machine-id, macOS the
// hardware platform UUID. An empty identifier is kNotExist.
Result<std::string> MachineId();

// The operating system's name in lower case: "linux" or "darwin".
std::string GoosName();

// The default directory of the daemon's databases: "/etc/tarnwell" on Linux,
// "/usr/local/etc/tarnwell" on macOS.
std::string DefaultDbDir();

// Raises the open-file limit towards 65535 as far as the process may; never lowers it. Failures
// are ignored. On macOS this runs "launchctl limit maxfiles 65535 65535" and waits for it.
void RaiseOpenFileLimit();

// Keeps the allocator's free memory small, before threads start: glibc's allocator gives each
// thread an arena of its own (up to eight per core), each holding on to what was freed in it, and
// maps every buffer of 1 MiB afresh (a READ reply, a WRITE record), zeroing its pages each time.
// Two arenas, buffers under 4 MiB from the heap (reused), free memory above 4 MiB at a heap's top
// handed back. With the daemon's threads (I/O, blocking pool) serving listings and 1 GiB copies
// over NFS, peak resident memory fell from 35 to 28 MiB. Nothing on macOS.
void LimitAllocatorCaches();

// Hands memory the allocator keeps free back to the system (glibc: malloc_trim; macOS:
// malloc_zone_pressure_relief). Costs a walk over the heap: for after bursts, not per request.
void ReleaseFreeMemory();

// The host name without a trailing ".local"; empty when the system cannot tell.
std::string Hostname();
// name without a trailing ".local" (a name of exactly ".local" becomes empty).
std::string HostnameWithoutLocal(std::string_view name);

}  // namespace core
