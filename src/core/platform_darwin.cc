/*
 * Answers the daemon's questions to macOS through dyld (executable path), IOKit (hardware UUID), a
 * launchctl child process (open-file limit) and the malloc zones (free memory). The functions keep
 * no state between calls and do not depend on one another. The two lookups report failure through
 * Fail; the limit and memory calls report nothing.
 */
#include <CoreFoundation/CoreFoundation.h>
#include <IOKit/IOKitLib.h>
#include <mach-o/dyld.h>
#include <malloc/malloc.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "core/file_util.h"
#include "core/platform.h"

extern char** environ;

namespace core {

Result<std::string> ExecutablePath() {
  std::uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);  // reports the size it needs
  // One zeroed byte beyond the reported size guarantees that the strlen below finds a terminator.
  std::string buf(size + 1, '\0');
  if (_NSGetExecutablePath(buf.data(), &size) != 0) {
    return Fail(ErrorKind::kInternal, "executable path unavailable");
  }
  buf.resize(std::strlen(buf.c_str()));
  if (buf.empty()) return Fail(ErrorKind::kInternal, "executable path unavailable");
  return buf;
}

Result<std::string> MachineId() {
  // The platform expert at the registry root carries the hardware UUID.
  io_registry_entry_t root = IORegistryEntryFromPath(MACH_PORT_NULL, "IOService:/");
  if (root == MACH_PORT_NULL) return Fail(ErrorKind::kNotExist, "io registry root unavailable");
  CFTypeRef value =
      IORegistryEntryCreateCFProperty(root, CFSTR("IOPlatformUUID"), kCFAllocatorDefault, 0);
  // The property is a reference of its own, so the registry entry can go first; value needs its
  // own CFRelease on the way out.
  IOObjectRelease(root);
  if (value == nullptr) return Fail(ErrorKind::kNotExist, "IOPlatformUUID not found");
  std::string id;
  // A value of another type, or text too long for buf, leaves id empty and ends as kNotExist.
  if (CFGetTypeID(value) == CFStringGetTypeID()) {
    char buf[128];
    if (CFStringGetCString(static_cast<CFStringRef>(value), buf, sizeof buf,
                           kCFStringEncodingUTF8)) {
      id = TrimSpace(buf);
    }
  }
  CFRelease(value);
  if (id.empty()) return Fail(ErrorKind::kNotExist, "machine id is empty");
  return id;
}

std::string GoosName() { return "darwin"; }

std::string DefaultDbDir() { return "/usr/local/etc/tarnwell"; }

void RaiseOpenFileLimit() {
  const char* argv[] = {"launchctl", "limit", "maxfiles", "65535", "65535", nullptr};
  pid_t pid = 0;
  if (posix_spawnp(&pid, "launchctl", nullptr, nullptr, const_cast<char* const*>(argv),
                   environ) != 0) {
    return;
  }
  int status = 0;
  // Waiting reaps the child, so no zombie stays behind; a signal only restarts the wait.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

void LimitAllocatorCaches() {}

void ReleaseFreeMemory() { ::malloc_zone_pressure_relief(nullptr, 0); }

}  // namespace core
