/*
 * Turns one services reply into a set of folder paths and hands it back only when it differs from
 * the current set.
 */
#include "finder/monitor.h"

namespace finder {

std::optional<std::set<std::string>> MonitoredFoldersUpdate(const ServicesResult& services,
                                                            const std::set<std::string>& current,
                                                            const LogFn& log) {
  if (!services) {
    log(std::string(kMonitorMethod) + " get services with error " + services.error().text());
    return std::nullopt;
  }
  std::set<std::string> folders;
  // A missing listing leaves folders empty, which clears a non-empty current set.
  if (*services) {
    for (const ServiceEntry& entry : **services) folders.insert(entry.servePath);
  }
  if (folders == current) return std::nullopt;
  return folders;
}

}  // namespace finder
