// The tunnel client's logger: the one given to SetLogger, else the daemon's.
#pragma once

#include "core/log.h"

namespace proxy {

core::Logger& tlog();

}  // namespace proxy
