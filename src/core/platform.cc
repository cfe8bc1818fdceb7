// The parts of the platform layer that POSIX gives alike on Linux and macOS.
#include <unistd.h>

#include "core/platform.h"

namespace core {

std::string HostnameWithoutLocal(std::string_view name) {
  constexpr std::string_view kLocal = ".local";
  if (name.ends_with(kLocal)) name.remove_suffix(kLocal.size());
  return std::string(name);
}

std::string Hostname() {
  char buf[256 + 1] = {};  // POSIX host names are at most 255 bytes
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return HostnameWithoutLocal(buf);
}

}  // namespace core
