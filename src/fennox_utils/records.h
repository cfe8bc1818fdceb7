// The platform's records of a resource service, its synchronisation peers and its feature
// versions, with their JSON forms. A service's Subdomain is the key of all per-service state.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/thread_copies.h"

namespace fennox_utils {

struct Version {
  std::string Version;
  std::int64_t Cloudify = 0;
  std::int64_t Webdav = 0;  // non-zero when the WebDAV feature is on
  std::int64_t Subdisk = 0;
  bool operator==(const struct Version&) const = default;
};

// One synchronisation peer of a service.
struct SyncService {
  std::int64_t Id = 0;
  std::int64_t Started = 0;
  std::string Subdomain;
  std::int64_t ServiceTypeId = 0;
  std::string Name;
  std::int64_t ExpiredAt = 0;
  std::string MachineCode;
  std::string SyncthingPeerId;
  std::string Os;
  bool operator==(const SyncService&) const = default;
};

// One resource service as the platform describes it.
struct Service {
  std::int64_t Id = 0;
  std::int64_t UserId = 0;
  std::int64_t ServiceTypeId = 0;
  std::string Name;
  std::int64_t CreatedAt = 0;
  std::int64_t ExpiredAt = 0;
  std::string Subdomain;
  std::string PublicAddr;
  std::int64_t ResourceId = 0;
  std::int64_t Started = 0;
  std::int64_t StartedAt = 0;
  std::string Os;
  struct Version Version;
  // nullopt when the platform left the list out or sent null; written back the same way.
  std::optional<std::vector<SyncService>> SyncServices;
  std::int64_t ParentId = 0;  // 0 for a top-level service, else the Id of the enclosing service
  std::int64_t Mount = 0;
  bool operator==(const Service&) const = default;
};

// The JSON forms, every key in the documented order ("sync_services" is null or an array).
boost::json::object ToJson(const Version& v);
boost::json::object ToJson(const SyncService& s);
boost::json::object ToJson(const Service& s);

// Lenient decoding: unknown keys are ignored, missing keys and nulls leave zero values. A value of
// the wrong type (a text where a number belongs, a fraction, a number out of range) is kInvalid
// "json: cannot unmarshal ...".
core::Result<Service> ServiceFromJson(const boost::json::value& v);

// Decodes a whole body: one Service object, or an array of them. Malformed or empty JSON is
// kInvalid with the parser's text ("unexpected end of JSON input" for an empty body); a value of
// another shape is kInvalid "json: cannot unmarshal ...".
core::Result<Service> DecodeService(std::string_view body);
core::Result<std::vector<Service>> DecodeServices(std::string_view body);

// Whether name can be a DNS label: 1 to 63 letters, digits and hyphens, not starting or ending
// with a hyphen. Platform-provided subdomains name folders, databases and host names, so only
// such names are used.
bool IsDnsLabel(std::string_view name);

// A runner's Service record, shared with the file service that serves it. Replaced as a whole:
// a reader always sees one complete record, and every Load that begins after a Store returned
// sees the stored one. Read on every request: each thread keeps a copy of its own between changes
// (core::ThreadCopies). Thread-safe.
class SharedService {
 public:
  explicit SharedService(Service s) : current_(std::move(s)) {}

  std::shared_ptr<const Service> Load() const {
    return copies_.Get([this] {
      std::lock_guard lock(mu_);
      return current_;
    });
  }
  void Store(Service s) {
    {
      std::lock_guard lock(mu_);
      current_ = std::move(s);
    }
    copies_.Changed();
  }

 private:
  mutable std::mutex mu_;
  Service current_;  // guarded by mu_
  core::ThreadCopies<Service> copies_;
};

}  // namespace fennox_utils
