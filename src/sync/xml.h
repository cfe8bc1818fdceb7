// The sync engine's "config.xml" form of its configuration record: the engine's element and
// attribute names, in its order, indented by four spaces, booleans as true/false; every value is
// escaped as XML character data.
#pragma once

#include <string>

#include "sync/config.h"

namespace sync_engine {

std::string SyncConfigXml(const SyncConfig& config);

}  // namespace sync_engine
