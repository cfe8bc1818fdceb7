#include "fennox_utils/records.h"

#include <boost/json/array.hpp>
#include <boost/json/parse.hpp>

#include <type_traits>

#include "core/json_error.h"

namespace fennox_utils {
namespace {

namespace json = boost::json;

// Every field of a record with its key, in the documented order; S may be const.
template <typename S, typename F>
void visitFields(S& v, F&& f) requires std::is_same_v<std::remove_const_t<S>, Version> {
  f("version", v.Version);
  f("cloudify", v.Cloudify);
  f("webdav", v.Webdav);
  f("subdisk", v.Subdisk);
}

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

json::value encode(std::int64_t v) { return v; }
json::value encode(const std::string& v) { return json::string(v); }
template <typename R>
json::value encode(const R& record) { return ToJson(record); }
template <typename T>
json::value encode(const std::optional<std::vector<T>>& list) {
  if (!list) return nullptr;
  json::array out;
  out.reserve(list->size());
  for (const T& item : *list) out.push_back(encode(item));
  return out;
}

template <typename R>
json::object toObject(const R& record) {
  json::object out;
  visitFields(record, [&](std::string_view key, const auto& value) {
    out.emplace(key, encode(value));
  });
  return out;
}

// Decoders of one value into its field; null leaves the field as it is.
core::Result<void> decode(const json::value& v, std::string_view key, std::int64_t& out) {
  if (v.is_int64()) {
    out = v.get_int64();
  } else if (v.is_uint64() && v.get_uint64() <= INT64_MAX) {
    out = static_cast<std::int64_t>(v.get_uint64());
  } else {
    return std::unexpected(core::JsonTypeError(v, "field " + std::string(key) + " of type int64"));
  }
  return {};
}

core::Result<void> decode(const json::value& v, std::string_view key, std::string& out) {
  if (!v.is_string()) {
    return std::unexpected(core::JsonTypeError(v, "field " + std::string(key) + " of type string"));
  }
  out = std::string(v.get_string());
  return {};
}

template <typename R>
core::Result<R> fromJson(const json::value& v, std::string_view what);

template <typename R>
core::Result<void> decode(const json::value& v, std::string_view key, R& out) {
  auto record = fromJson<R>(v, "field " + std::string(key));
  if (!record) return std::unexpected(record.error());
  out = std::move(*record);
  return {};
}

template <typename T>
core::Result<void> decode(const json::value& v, std::string_view key,
                          std::optional<std::vector<T>>& out) {
  const json::array* list = v.if_array();
  if (list == nullptr) {
    return std::unexpected(core::JsonTypeError(v, "field " + std::string(key) + " of type array"));
  }
  std::vector<T> items;
  items.reserve(list->size());
  for (const json::value& item : *list) {
    auto record = item.is_null() ? core::Result<T>(T{}) : fromJson<T>(item, key);
    if (!record) return std::unexpected(record.error());
    items.push_back(std::move(*record));
  }
  out = std::move(items);
  return {};
}

template <typename R>
core::Result<R> fromJson(const json::value& v, std::string_view what) {
  R record;
  if (v.is_null()) return record;
  const json::object* obj = v.if_object();
  if (obj == nullptr) return std::unexpected(core::JsonTypeError(v, std::string(what) + " of type object"));
  std::optional<core::Error> failure;
  visitFields(record, [&](std::string_view key, auto& field) {
    if (failure) return;
    const json::value* value = obj->if_contains(key);
    if (value == nullptr || value->is_null()) return;
    if (auto decoded = decode(*value, key, field); !decoded) failure = decoded.error();
  });
  if (failure) return std::unexpected(*failure);
  return record;
}

core::Result<json::value> parseBody(std::string_view body) {
  if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) {
    return core::Fail(core::ErrorKind::kInvalid, "unexpected end of JSON input");
  }
  boost::system::error_code ec;
  json::value v = json::parse(body, ec);
  if (ec) return core::Fail(core::ErrorKind::kInvalid, "invalid json: " + ec.message());
  return v;
}

}  // namespace

json::object ToJson(const Version& v) { return toObject(v); }
json::object ToJson(const SyncService& s) { return toObject(s); }
json::object ToJson(const Service& s) { return toObject(s); }

core::Result<Service> ServiceFromJson(const json::value& v) {
  return fromJson<Service>(v, "service");
}

core::Result<Service> DecodeService(std::string_view body) {
  auto v = parseBody(body);
  if (!v) return std::unexpected(v.error());
  return ServiceFromJson(*v);
}

core::Result<std::vector<Service>> DecodeServices(std::string_view body) {
  auto v = parseBody(body);
  if (!v) return std::unexpected(v.error());
  if (v->is_null()) return std::vector<Service>{};
  const json::array* list = v->if_array();
  if (list == nullptr) return std::unexpected(core::JsonTypeError(*v, "list of services"));
  std::vector<Service> out;
  out.reserve(list->size());
  for (const json::value& item : *list) {
    auto s = ServiceFromJson(item);
    if (!s) return std::unexpected(s.error());
    out.push_back(std::move(*s));
  }
  return out;
}

bool IsDnsLabel(std::string_view name) {
  if (name.empty() || name.size() > 63 || name.front() == '-' || name.back() == '-') return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace fennox_utils
