/*
 * Talks to the cloud platform over HTTP and turns its answers into records or errors. Each method
 * builds an HttpRequest and sends it with Do, then decodes the body or discards it. The user
 * actions go through userCall, which passes the cookie on and insists on status 200; registration
 * and detail call Do directly and leave the status unread. The members are set in the constructor
 * and no method changes them, so concurrent calls need no lock here.
 */
#include "fennox_utils/service.h"

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include "http_server/response.h"

namespace fennox_utils {
namespace {

class HttpPlatform : public Platform {
 public:
  HttpPlatform(std::string apiBaseUrl, std::string serviceDomain, PlatformTimeouts timeouts)
      : base_(std::move(apiBaseUrl)), domain_(std::move(serviceDomain)), timeouts_(timeouts) {}

  core::Result<std::vector<Service>> PostResourceServices(const std::string& machineCode,
                                                          const std::string& os,
                                                          const std::string& syncthingPeerId,
                                                          const std::string& hostname) override {
    // Keys in sorted order, as a map is written.
    boost::json::object body;
    // boost::json::object keeps insertion order, so the order of these four assignments is the
    // order in the body.
    body["hostname"] = hostname;
    body["machine_code"] = machineCode;
    body["os"] = os;
    body["syncthing_peer_id"] = syncthingPeerId;
    HttpRequest req{"POST", base_ + "/resources/services", "application/json",
                    boost::json::serialize(body), std::nullopt, timeouts_.registration};
    auto res = Do(req);
    if (!res) return std::unexpected(res.error());
    // A 500 with the body [] therefore succeeds with no services, while an answer that is not JSON
    // fails in the decoder.
    return DecodeServices(res->body);
  }

  core::Result<Service> StartService(const std::string& machineCode, std::int64_t serviceId,
                                     const Cookie& cookie) override {
    auto res = userCall(machineCode, serviceId, "start", cookie);
    if (!res) return std::unexpected(res.error());
    // A 200 with an empty body is still an error, because the started service has to be decoded
    // from it.
    return DecodeService(res->body);
  }

  core::Result<void> StopService(const std::string& machineCode, std::int64_t serviceId,
                                 const Cookie& cookie) override {
    return discard(userCall(machineCode, serviceId, "stop", cookie));
  }

  core::Result<void> UpdateService(const std::string& machineCode, std::int64_t serviceId,
                                   const std::string& name, const Cookie& cookie) override {
    boost::json::object body;
    // Serialising takes care of escaping, so a name may contain quotes or backslashes.
    body["name"] = name;
    return discard(
        userCall(machineCode, serviceId, "update", cookie, boost::json::serialize(body)));
  }

  core::Result<void> PauseOrResumeService(bool pause, const std::string& machineCode,
                                          std::int64_t serviceId, const Cookie& cookie) override {
    return discard(userCall(machineCode, serviceId, pause ? "pause" : "resume", cookie));
  }

  core::Result<Service> GetServiceDetail(const std::string& machineCode,
                                         std::int64_t serviceId) override {
    HttpRequest req{"GET", servicePath(machineCode, serviceId) + "/detail", "", "", std::nullopt,
                    timeouts_.other};
    auto res = Do(req);
    if (!res) return std::unexpected(res.error());
    return DecodeService(res->body);
  }

  void ReloadRemoteMirror(const std::string& subdomain, const Cookie& cookie) override {
    if (!IsDnsLabel(subdomain)) return;
    HttpRequest req{"POST", "https://" + subdomain + "." + domain_ + "/api/local-services", "",
                    "", cookie, timeouts_.other};
    (void)Do(req);
  }

 private:
  std::string servicePath(const std::string& machineCode, std::int64_t serviceId) const {
    return base_ + "/resource/" + machineCode + "/service/" + std::to_string(serviceId);
  }

  // POST .../user/<action> with the cookie; any status but 200 is the reason error.
  core::Result<HttpResponse> userCall(const std::string& machineCode, std::int64_t serviceId,
                                      const std::string& action, const Cookie& cookie,
                                      std::string jsonBody = {}) {
    // Braced initialisers are evaluated left to right, so jsonBody.empty() is read before the move
    // takes the string. An empty body goes out with no content type.
    HttpRequest req{"POST", servicePath(machineCode, serviceId) + "/user/" + action,
                    jsonBody.empty() ? "" : "application/json", std::move(jsonBody), cookie,
                    timeouts_.other};
    auto res = Do(req);
    // There is no response to judge in this case, so the error from Do is returned as it is.
    if (!res) return res;
    if (res->status != 200) return std::unexpected(ReasonError(res->status));
    return res;
  }

  // Keeps only success or failure; the body that came with a 200 is never parsed.
  static core::Result<void> discard(const core::Result<HttpResponse>& res) {
    if (!res) return std::unexpected(res.error());
    return {};
  }

  std::string base_;
  std::string domain_;
  PlatformTimeouts timeouts_;
};

}  // namespace

core::Error ReasonError(int status) {
  std::string text;
  // A status such as 599 skips the lookup and leaves the text empty, so an empty text does not
  // mean success.
  if (status >= 100 && status <= 511) text = std::string(http_server::StatusText(status));
  core::ErrorKind kind = core::ErrorKind::kUnavailable;
  if (status == 404) kind = core::ErrorKind::kNotExist;
  if (status == 401 || status == 403) kind = core::ErrorKind::kPermission;
  return core::Error(kind, std::move(text));
}

std::unique_ptr<Platform> NewHttpPlatform(std::string apiBaseUrl, std::string serviceDomain,
                                          PlatformTimeouts timeouts) {
  while (!apiBaseUrl.empty() && apiBaseUrl.back() == '/') apiBaseUrl.pop_back();
  return std::make_unique<HttpPlatform>(std::move(apiBaseUrl), std::move(serviceDomain),
                                        timeouts);
}

}  // namespace fennox_utils
