/*
 * Polls the daemon's listing over IPC until the services a test expects are up. A publish goes
 * over HTTP, but its effect is read back through the IPC socket. Nothing here throws on a missing
 * or unparsable reply: it counts as null, and the polling tries again.
 */
#include "service_listing.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

namespace tarnwell_test {

namespace json = boost::json;

json::value ipcServices(DaemonRoot& d) {
  auto reply = IpcExchange(d.socketPath(), R"({"func":"services","args":[]})");
  // The JSON starts after the first 8 bytes; on a shorter reply substr(8) would throw.
  if (!reply || reply->size() < 8) return nullptr;
  boost::system::error_code ec;
  json::value v = json::parse(reply->substr(8), ec);
  if (ec) return nullptr;
  return v.as_object().at("body");
}

json::array waitForListing(DaemonRoot& d, const std::vector<std::string>& subdomains) {
  json::array last;
  WaitFor([&] {
    json::value v = ipcServices(d);
    if (!v.is_array()) return false;
    // Kept before the checks, so when the wait runs out the caller gets the last array seen,
    // matching or not.
    last = v.as_array();
    if (last.size() != subdomains.size()) return false;
    for (std::size_t i = 0; i < last.size(); ++i) {
      if (last[i].at("subdomain").as_string() != subdomains[i]) return false;
      if (last[i].at("listen_address").as_string().empty()) return false;
    }
    return true;
  });
  return last;
}

std::string portOf(const json::value& element) {
  std::string addr(element.at("listen_address").as_string());
  return addr.substr(addr.rfind(':') + 1);
}

int publishOnly(DaemonRoot& d, int control, const std::filesystem::path& folder) {
  auto published = HttpRequest(control, "POST", "/local/publish", R"({"folder":")" + folder.string() + R"("})",
                               "application/json");
  if (!published || published->status != 200) {
    ADD_FAILURE() << "publishing " << folder << ": " << (published ? published->body : "no answer");
    return 0;
  }
  auto listed = waitForListing(d, {folder.filename().string()});
  if (listed.size() != 1) {
    ADD_FAILURE() << "the listing does not show " << folder;
    return 0;
  }
  return std::stoi(portOf(listed[0]));
}

}  // namespace tarnwell_test
