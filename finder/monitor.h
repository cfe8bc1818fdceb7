// The monitor's decision: the folders the file browser watches follow the services' folders.
#pragma once

#include <chrono>
#include <optional>
#include <set>
#include <string>

#include "finder/log.h"
#include "finder/services.h"

namespace finder {

// How often the monitor asks the daemon.
inline constexpr auto kMonitorInterval = std::chrono::seconds(1);

// The new set of monitored folders after one pass that got services, or nullopt when the set
// stays as it is: the same folders as current, or an error (logged as "<kMonitorMethod> get
// services with error <e>"), so that the last set is kept while the daemon is away. A reply
// without a listing (a status other than 200) is an empty set.
std::optional<std::set<std::string>> MonitoredFoldersUpdate(const ServicesResult& services,
                                                            const std::set<std::string>& current,
                                                            const LogFn& log);

}  // namespace finder
