// The daemon's services listing as its callers read it, for tests that publish folders.
#pragma once

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include <filesystem>
#include <string>
#include <vector>

#include "daemon_harness.h"

namespace tarnwell_test {

// The services listing over the IPC socket (the body of its reply), or null.
boost::json::value ipcServices(DaemonRoot& d);

// Waits until the listing has exactly these subdomains (in this order), all listening.
boost::json::array waitForListing(DaemonRoot& d, const std::vector<std::string>& subdomains);

// The port of a listed service's file server.
std::string portOf(const boost::json::value& element);

// Publishes folder through the control API on port control and waits until it is the one
// listed service: the port of its file server, or 0 (with the failure recorded) when that fails.
int publishOnly(DaemonRoot& d, int control, const std::filesystem::path& folder);

}  // namespace tarnwell_test
