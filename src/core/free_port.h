// Picking a TCP port for a listener that is bound later.
#pragma once

#include <string>
#include <vector>

namespace core {

// The first candidate port that can be listened on at host, else a port the system chooses. The
// port is only probed: another program may take it before it is bound again. Aborts the process
// when not even a system-chosen port can be had.
int getFreePortOrPanic(const std::string& host, const std::vector<int>& candidates);

}  // namespace core
