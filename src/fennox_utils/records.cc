/*
 * Turns service records into JSON and back, and checks DNS labels. One visitFields overload per
 * record type pairs keys with members, and the generic codec uses that one list for writing and
 * for reading, so the two directions cannot drift apart. Decoding a body takes two steps:
 * parseBody makes a JSON value of the text, then ServiceFromJson maps the value to a record. An
 * error from either step goes back to the caller unchanged.
 */
#include "fennox_utils/records.h"

#include <boost/json/array.hpp>
#include <boost/json/parse.hpp>
#include <type_traits>

#include "core/json_record.h"

namespace fennox_utils {

namespace json = boost::json;

// Every field of a record with its key, in the documented order; S may be
// const. The codec of core/json_record.h finds these by argument-dependent
// lookup: they live in this namespace, not in an unnamed one.
template <typename S, typename F>
void visitFields(S& v, F&& f) requires std::is_same_v<std::remove_const_t<S>, Version> {
  f("version", v.Version);
  f("cloudify", v.Cloudify);
  f("webdav", v.Webdav);
  f("subdisk", v.Subdisk);
}

// The requires clause ties each overload to one record type, const or not; without it the three
// templates would be ambiguous.
template <typename S, typename F>
void visitFields(S& s, F&& f) requires std::is_same_v<std::remove_const_t<S>, SyncService> {
  f("id", s.Id);
  f("started", s.Started);
  f("subdomain", s.Subdomain);
  f("service_type_id", s.ServiceTypeId);
  f("name", s.Name);
  f("expired_at", s.ExpiredAt);
  f("machine_code", s.MachineCode);
  f("syncthing_peer_id", s.SyncthingPeerId);
  f("os", s.Os);
}

template <typename S, typename F>
void visitFields(S& s, F&& f) requires std::is_same_v<std::remove_const_t<S>, Service> {
  f("id", s.Id);
  f("user_id", s.UserId);
  f("service_type_id", s.ServiceTypeId);
  f("name", s.Name);
  f("created_at", s.CreatedAt);
  f("expired_at", s.ExpiredAt);
  f("subdomain", s.Subdomain);
  f("public_addr", s.PublicAddr);
  f("resource_id", s.ResourceId);
  f("started", s.Started);
  f("started_at", s.StartedAt);
  f("os", s.Os);
  f("version", s.Version);
  f("sync_services", s.SyncServices);
  f("parent_id", s.ParentId);
  f("mount", s.Mount);
}

namespace {

core::Result<json::value> parseBody(std::string_view body) {
  // A blank body is caught before parsing so that it gets this fixed text and not the parser's own
  // message.
  if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) {
    return core::Fail(core::ErrorKind::kInvalid, "unexpected end of JSON input");
  }
  boost::system::error_code ec;
  // With an error_code the parser reports bad input through ec; the overload without one throws.
  json::value v = json::parse(body, ec);
  if (ec) return core::Fail(core::ErrorKind::kInvalid, "invalid json: " + ec.message());
  return v;
}

}  // namespace

json::object ToJson(const Version& v) { return core::RecordToJson(v); }
json::object ToJson(const SyncService& s) { return core::RecordToJson(s); }
json::object ToJson(const Service& s) { return core::RecordToJson(s); }

core::Result<Service> ServiceFromJson(const json::value& v) {
  return core::RecordFromJson<Service>(v, "service");
}

core::Result<Service> DecodeService(std::string_view body) {
  auto v = parseBody(body);
  if (!v) return std::unexpected(v.error());
  return ServiceFromJson(*v);
}

core::Result<std::vector<Service>> DecodeServices(std::string_view body) {
  auto v = parseBody(body);
  if (!v) return std::unexpected(v.error());
  // A body of null counts as an empty list, whereas {} is a type error.
  if (v->is_null()) return std::vector<Service>{};
  const json::array* list = v->if_array();
  if (list == nullptr) return std::unexpected(core::JsonTypeError(*v, "list of services"));
  std::vector<Service> out;
  out.reserve(list->size());
  for (const json::value& item : *list) {
    auto s = ServiceFromJson(item);
    // One bad element fails the whole call, and the records decoded before it are dropped.
    if (!s) return std::unexpected(s.error());
    out.push_back(std::move(*s));
  }
  return out;
}

bool IsDnsLabel(std::string_view name) {
  // The empty test must come first, as front and back are undefined on an empty view.
  if (name.empty() || name.size() > 63 || name.front() == '-' || name.back() == '-') return false;
  // Spelled-out ranges do not depend on the locale, and the bytes of a non-ASCII letter, such as
  // 0xc3 0xa9, match none of them.
  for (char c : name) {
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace fennox_utils
