// Records with a JSON form: one object per record, its members in a fixed
// order.
//
// A record type R tells the codec its members through a function in R's own
// namespace, where argument-dependent lookup finds it:
//
//   template <typename R, typename F> void visitFields(R& record, F&& f);  // R
//   may be const
//
// which calls f(key, member) for every member in the order the JSON form lists
// them. Members may be bool, 64-bit integers, std::string, boost::json::value,
// other records, and std::vector, std::map<std::string, T> and std::optional of
// these. A member with another form (bytes written as Base64, a time as text)
// is passed as a small wrapper type that brings its own JsonEncode and
// JsonDecode overloads, found the same way.
//
// Decoding is lenient: unknown keys are ignored, missing keys and nulls leave
// members as they are. A value of the wrong type is kInvalid "json: cannot
// unmarshal <kind> into field <key> of type <type>". Member names match exactly,
// or, asked for (the tunnel's messages), regardless of ASCII letter case.
#pragma once

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/file_util.h"
#include "core/json_error.h"

namespace core {

template <typename R>
concept JsonRecord = requires(R& record) {
  visitFields(record, [](std::string_view, auto&&) {});
};

// How a record's keys find the members of a JSON object: exactly, or regardless of ASCII letter
// case, where of several members that match the last one counts.
enum class JsonKeys { kExact, kAnyCase };

namespace json_record {

namespace json = boost::json;

inline const json::value* findMember(const json::object& obj, std::string_view key, JsonKeys keys) {
  if (keys == JsonKeys::kExact) return obj.if_contains(key);
  const json::value* found = nullptr;
  for (const auto& member : obj) {
    if (EqualFold(member.key(), key)) found = &member.value();
  }
  return found;
}

// The type error of a member: "json: cannot unmarshal <kind> into field <key>
// of type <type>".
inline std::unexpected<Error> TypeError(const json::value& v, std::string_view key,
                                        std::string_view type) {
  return std::unexpected(
      JsonTypeError(v, "field " + std::string(key) + " of type " + std::string(type)));
}

// Every overload is declared before any is defined, so that each finds the
// others whatever the nesting of vectors, maps and records.
inline json::value JsonEncode(bool v) { return v; }
inline json::value JsonEncode(std::int64_t v) { return v; }
inline json::value JsonEncode(std::uint64_t v) { return v; }
inline json::value JsonEncode(const std::string& v) { return json::string(v); }
inline json::value JsonEncode(const json::value& v) { return v; }
template <JsonRecord R>
json::value JsonEncode(const R& record);
template <typename T>
json::value JsonEncode(const std::vector<T>& list);
template <typename T>
json::value JsonEncode(const std::map<std::string, T>& map);
template <typename T>
json::value JsonEncode(const std::optional<T>& v);

Result<void> JsonDecode(const json::value& v, std::string_view key, bool& out);
Result<void> JsonDecode(const json::value& v, std::string_view key, std::int64_t& out);
Result<void> JsonDecode(const json::value& v, std::string_view key, std::uint64_t& out);
Result<void> JsonDecode(const json::value& v, std::string_view key, std::string& out);
Result<void> JsonDecode(const json::value& v, std::string_view key, json::value& out);
template <JsonRecord R>
Result<void> JsonDecode(const json::value& v, std::string_view key, R& out);
template <typename T>
Result<void> JsonDecode(const json::value& v, std::string_view key, std::vector<T>& out);
template <typename T>
Result<void> JsonDecode(const json::value& v, std::string_view key, std::map<std::string, T>& out);
template <typename T>
Result<void> JsonDecode(const json::value& v, std::string_view key, std::optional<T>& out);

}  // namespace json_record

// The record's JSON object, keys in the record's order.
template <JsonRecord R>
boost::json::object RecordToJson(const R& record) {
  using json_record::JsonEncode;
  boost::json::object out;
  visitFields(record,
              [&](std::string_view key, auto&& value) { out.emplace(key, JsonEncode(value)); });
  return out;
}

// Decodes a record; `into` names it in the type error of a value that is not an
// object
// ("service" gives "json: cannot unmarshal array into service of type object").
// Null gives a record of zero values. `keys` applies to this record's own members.
template <JsonRecord R>
Result<R> RecordFromJson(const boost::json::value& v, std::string_view into,
                         JsonKeys keys = JsonKeys::kExact) {
  using json_record::JsonDecode;
  R record{};
  if (v.is_null()) return record;
  const boost::json::object* obj = v.if_object();
  if (obj == nullptr)
    return std::unexpected(JsonTypeError(v, std::string(into) + " of type object"));
  std::optional<Error> failure;
  visitFields(record, [&](std::string_view key, auto&& member) {
    if (failure) return;
    const boost::json::value* value = json_record::findMember(*obj, key, keys);
    if (value == nullptr || value->is_null()) return;
    if (auto r = JsonDecode(*value, key, std::forward<decltype(member)>(member)); !r) {
      failure = r.error();
    }
  });
  if (failure) return std::unexpected(std::move(*failure));
  return record;
}

namespace json_record {

template <JsonRecord R>
json::value JsonEncode(const R& record) {
  return RecordToJson(record);
}

template <typename T>
json::value JsonEncode(const std::vector<T>& list) {
  json::array out;
  out.reserve(list.size());
  for (const T& item : list) out.push_back(JsonEncode(item));
  return out;
}

template <typename T>
json::value JsonEncode(const std::map<std::string, T>& map) {
  json::object out;
  for (const auto& [key, value] : map) out.emplace(key, JsonEncode(value));
  return out;
}

template <typename T>
json::value JsonEncode(const std::optional<T>& v) {
  if (!v) return nullptr;
  return JsonEncode(*v);
}

inline Result<void> JsonDecode(const json::value& v, std::string_view key, bool& out) {
  if (!v.is_bool()) return TypeError(v, key, "bool");
  out = v.get_bool();
  return {};
}

inline Result<void> JsonDecode(const json::value& v, std::string_view key, std::int64_t& out) {
  if (v.is_int64()) {
    out = v.get_int64();
  } else if (v.is_uint64() && v.get_uint64() <= INT64_MAX) {
    out = static_cast<std::int64_t>(v.get_uint64());
  } else {
    return TypeError(v, key, "int64");
  }
  return {};
}

inline Result<void> JsonDecode(const json::value& v, std::string_view key, std::uint64_t& out) {
  if (v.is_uint64()) {
    out = v.get_uint64();
  } else if (v.is_int64() && v.get_int64() >= 0) {
    out = static_cast<std::uint64_t>(v.get_int64());
  } else {
    return TypeError(v, key, "uint");
  }
  return {};
}

inline Result<void> JsonDecode(const json::value& v, std::string_view key, std::string& out) {
  if (!v.is_string()) return TypeError(v, key, "string");
  out = std::string(v.get_string());
  return {};
}

inline Result<void> JsonDecode(const json::value& v, std::string_view, json::value& out) {
  out = v;
  return {};
}

template <JsonRecord R>
Result<void> JsonDecode(const json::value& v, std::string_view key, R& out) {
  auto record = RecordFromJson<R>(v, "field " + std::string(key));
  if (!record) return std::unexpected(record.error());
  out = std::move(*record);
  return {};
}

// Null items of a list keep their zero value.
template <typename T>
Result<void> JsonDecode(const json::value& v, std::string_view key, std::vector<T>& out) {
  const json::array* list = v.if_array();
  if (list == nullptr) return TypeError(v, key, "array");
  std::vector<T> items(list->size());
  for (std::size_t i = 0; i < list->size(); ++i) {
    if ((*list)[i].is_null()) continue;
    if (auto r = JsonDecode((*list)[i], key, items[i]); !r) return r;
  }
  out = std::move(items);
  return {};
}

template <typename T>
Result<void> JsonDecode(const json::value& v, std::string_view key, std::map<std::string, T>& out) {
  const json::object* obj = v.if_object();
  if (obj == nullptr) return TypeError(v, key, "map");
  std::map<std::string, T> items;
  for (const auto& entry : *obj) {
    T& item = items[std::string(entry.key())];
    if (entry.value().is_null()) continue;
    if (auto r = JsonDecode(entry.value(), key, item); !r) return r;
  }
  out = std::move(items);
  return {};
}

template <typename T>
Result<void> JsonDecode(const json::value& v, std::string_view key, std::optional<T>& out) {
  T item{};
  if (auto r = JsonDecode(v, key, item); !r) return r;
  out = std::move(item);
  return {};
}

}  // namespace json_record
}  // namespace core
