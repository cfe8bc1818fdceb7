#include "filemanager/records.h"

#include <openssl/evp.h>

#include <boost/json/array.hpp>

#include <cstdio>
#include <ctime>
#include <type_traits>

#include "core/json_error.h"

namespace filemanager {
namespace {

namespace json = boost::json;
using Clock = std::chrono::system_clock;

// A byte text written as standard padded Base64.
template <typename S>
struct AsBase64 {
  S& bytes;
};

// Every field of a record with its key, in the documented order; R may be const.
template <typename R, typename F>
void visitFields(R& p, F&& f) requires std::is_same_v<std::remove_const_t<R>, Permissions> {
  f("admin", p.Admin);
  f("execute", p.Execute);
  f("create", p.Create);
  f("rename", p.Rename);
  f("modify", p.Modify);
  f("delete", p.Delete);
  f("share", p.Share);
  f("download", p.Download);
}

template <typename R, typename F>
void visitFields(R& s, F&& f) requires std::is_same_v<std::remove_const_t<R>, Sorting> {
  f("by", s.By);
  f("asc", s.Asc);
}

template <typename R, typename F>
void visitFields(R& u, F&& f) requires std::is_same_v<std::remove_const_t<R>, User> {
  f("id", u.ID);
  f("username", u.Username);
  f("password", u.Password);
  f("scope", u.Scope);
  f("locale", u.Locale);
  f("lockPassword", u.LockPassword);
  f("viewMode", u.ViewMode);
  f("perm", u.Perm);
  f("commands", u.Commands);
  f("sorting", u.Sorting);
  f("rules", u.Rules);
}

template <typename R, typename F>
void visitFields(R& d, F&& f) requires std::is_same_v<std::remove_const_t<R>, UserDefaults> {
  f("scope", d.Scope);
  f("locale", d.Locale);
  f("viewMode", d.ViewMode);
  f("sorting", d.Sorting);
  f("perm", d.Perm);
  f("commands", d.Commands);
}

template <typename R, typename F>
void visitFields(R& s, F&& f) requires std::is_same_v<std::remove_const_t<R>, Settings> {
  f("key", AsBase64<std::remove_reference_t<decltype((s.Key))>>{s.Key});
  f("createUserDir", s.CreateUserDir);
  f("defaults", s.Defaults);
  f("commands", s.Commands);
  f("shell", s.Shell);
  f("rules", s.Rules);
}

template <typename R, typename F>
void visitFields(R& l, F&& f) requires std::is_same_v<std::remove_const_t<R>, Link> {
  f("hash", l.Hash);
  f("path", l.Path);
  f("userID", l.UserID);
  f("expire", l.Expire);
  f("pass", l.Pass);
}

template <typename R, typename F>
void visitFields(R& s, F&& f) requires std::is_same_v<std::remove_const_t<R>, ShareUserPass> {
  f("username", s.Username);
  f("password", s.Password);
  f("expired_at", s.ExpiredAt);
  f("meta_data", s.MetaData);
}

template <typename R, typename F>
void visitFields(R& s, F&& f) requires std::is_same_v<std::remove_const_t<R>, FennoxSettings> {
  f("webdav_username", s.WebdavUsername);
  f("webdav_password", s.WebdavPassword);
  f("enable_webdav", s.EnableWebdav);
  f("p2p_webdav_username", s.P2pWebdavUsername);
  f("p2p_webdav_password", s.P2pWebdavPassword);
  f("p2p_share_user_pass", s.P2pShareUserPass);
}

// ---- times: RFC 3339 in UTC with the fraction's trailing zeros dropped ----

}  // namespace

std::string FormatTime(Clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  std::int64_t secs = ns / 1'000'000'000;
  std::int64_t frac = ns % 1'000'000'000;
  if (frac < 0) {
    frac += 1'000'000'000;
    --secs;
  }
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900,
                        tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out(buf, static_cast<std::size_t>(n));
  if (frac != 0) {
    char digits[16];
    std::snprintf(digits, sizeof digits, ".%09lld", static_cast<long long>(frac));
    std::string f = digits;
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  return out + "Z";
}

namespace {

bool parseDigits(std::string_view s, std::size_t& pos, std::size_t count, int& out) {
  if (pos + count > s.size()) return false;
  out = 0;
  for (std::size_t i = 0; i < count; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  pos += count;
  return true;
}

bool expect(std::string_view s, std::size_t& pos, char c) {
  if (pos >= s.size() || (s[pos] != c && !(c == 'T' && s[pos] == 't'))) return false;
  ++pos;
  return true;
}

// "2006-01-02T15:04:05[.fraction](Z|+hh:mm|-hh:mm)".
std::optional<Clock::time_point> parseTime(std::string_view s) {
  int year, mon, day, hour, min, sec;
  std::size_t pos = 0;
  if (!parseDigits(s, pos, 4, year) || !expect(s, pos, '-') || !parseDigits(s, pos, 2, mon) ||
      !expect(s, pos, '-') || !parseDigits(s, pos, 2, day) || !expect(s, pos, 'T') ||
      !parseDigits(s, pos, 2, hour) || !expect(s, pos, ':') || !parseDigits(s, pos, 2, min) ||
      !expect(s, pos, ':') || !parseDigits(s, pos, 2, sec)) {
    return std::nullopt;
  }
  if (mon < 1 || mon > 12 || day < 1 || day > 31 || hour > 23 || min > 59 || sec > 60) {
    return std::nullopt;
  }
  std::int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    std::size_t digits = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (digits < 9) nanos = nanos * 10 + (s[pos] - '0');
      ++digits;
      ++pos;
    }
    if (digits == 0) return std::nullopt;
    for (std::size_t i = digits; i < 9; ++i) nanos *= 10;
  }
  int offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int sign = s[pos] == '-' ? -1 : 1;
    ++pos;
    int oh, om;
    if (!parseDigits(s, pos, 2, oh) || !expect(s, pos, ':') || !parseDigits(s, pos, 2, om)) {
      return std::nullopt;
    }
    offset = sign * (oh * 3600 + om * 60);
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  std::chrono::year_month_day ymd{std::chrono::year(year), std::chrono::month(mon),
                                  std::chrono::day(day)};
  if (!ymd.ok()) return std::nullopt;
  auto secs = std::chrono::sys_days(ymd).time_since_epoch() + std::chrono::hours(hour) +
              std::chrono::minutes(min) + std::chrono::seconds(sec) - std::chrono::seconds(offset);
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(
      secs + std::chrono::nanoseconds(nanos)));
}

// ---- Base64 ----

std::string encodeBase64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::optional<std::string> decodeBase64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out(3 * (text.size() / 4), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  std::size_t padding = 0;
  if (!text.empty() && text.back() == '=') ++padding;
  if (text.size() > 1 && text[text.size() - 2] == '=') ++padding;
  out.resize(static_cast<std::size_t>(n) - padding);
  return out;
}

// ---- encoding ----

template <typename R>
json::object toObject(const R& record);

json::value encode(bool v) { return v; }
json::value encode(std::uint64_t v) { return v; }
json::value encode(std::int64_t v) { return v; }
json::value encode(const std::string& v) { return json::string(v); }
json::value encode(const json::value& v) { return v; }
json::value encode(Clock::time_point t) { return json::string(FormatTime(t)); }
json::value encode(AsBase64<const std::string> b) { return json::string(encodeBase64(b.bytes)); }
json::value encode(const Rule& r) { return ToJson(r); }
template <typename R>
json::value encode(const R& record) requires std::is_class_v<R> { return toObject(record); }
template <typename T>
json::value encode(const std::vector<T>& list) {
  json::array out;
  out.reserve(list.size());
  for (const T& item : list) out.push_back(encode(item));
  return out;
}
template <typename T>
json::value encode(const std::map<std::string, T>& map) {
  json::object out;
  for (const auto& [key, value] : map) out.emplace(key, encode(value));
  return out;
}
template <typename T>
json::value encode(const std::optional<T>& v) {
  if (!v) return nullptr;
  return encode(*v);
}

template <typename R>
json::object toObject(const R& record) {
  json::object out;
  visitFields(record, [&](std::string_view key, auto&& value) { out.emplace(key, encode(value)); });
  return out;
}

// ---- decoding ----

std::unexpected<core::Error> typeError(const json::value& v, std::string_view key,
                                       std::string_view type) {
  return std::unexpected(core::JsonTypeError(
      v, "field " + std::string(key) + " of type " + std::string(type)));
}

template <typename R>
core::Result<R> fromJson(const json::value& v, std::string_view key);

core::Result<void> decode(const json::value& v, std::string_view key, bool& out) {
  if (!v.is_bool()) return typeError(v, key, "bool");
  out = v.get_bool();
  return {};
}

core::Result<void> decode(const json::value& v, std::string_view key, std::uint64_t& out) {
  if (v.is_uint64()) {
    out = v.get_uint64();
  } else if (v.is_int64() && v.get_int64() >= 0) {
    out = static_cast<std::uint64_t>(v.get_int64());
  } else {
    return typeError(v, key, "uint");
  }
  return {};
}

core::Result<void> decode(const json::value& v, std::string_view key, std::int64_t& out) {
  if (v.is_int64()) {
    out = v.get_int64();
  } else if (v.is_uint64() && v.get_uint64() <= INT64_MAX) {
    out = static_cast<std::int64_t>(v.get_uint64());
  } else {
    return typeError(v, key, "int64");
  }
  return {};
}

core::Result<void> decode(const json::value& v, std::string_view key, std::string& out) {
  if (!v.is_string()) return typeError(v, key, "string");
  out = std::string(v.get_string());
  return {};
}

core::Result<void> decode(const json::value& v, std::string_view key, json::value& out) {
  out = v;
  return {};
}

core::Result<void> decode(const json::value& v, std::string_view key, Clock::time_point& out) {
  if (!v.is_string()) return typeError(v, key, "Time");
  auto t = parseTime(v.get_string());
  if (!t) {
    return core::Fail(core::ErrorKind::kInvalid,
                      "parsing time \"" + std::string(v.get_string()) + "\" as RFC 3339");
  }
  out = *t;
  return {};
}

core::Result<void> decode(const json::value& v, std::string_view key,
                          AsBase64<std::string>&& out) {
  if (!v.is_string()) return typeError(v, key, "[]uint8");
  auto bytes = decodeBase64(v.get_string());
  if (!bytes) return core::Fail(core::ErrorKind::kInvalid, "illegal base64 data in field " +
                                                             std::string(key));
  out.bytes = std::move(*bytes);
  return {};
}

template <typename R>
core::Result<void> decode(const json::value& v, std::string_view key, R& out)
  requires std::is_class_v<R> {
  auto record = fromJson<R>(v, key);
  if (!record) return std::unexpected(record.error());
  out = std::move(*record);
  return {};
}

template <typename T>
core::Result<void> decode(const json::value& v, std::string_view key, std::vector<T>& out) {
  const json::array* list = v.if_array();
  if (list == nullptr) return typeError(v, key, "array");
  std::vector<T> items(list->size());
  for (std::size_t i = 0; i < list->size(); ++i) {
    if ((*list)[i].is_null()) continue;
    if (auto r = decode((*list)[i], key, items[i]); !r) return r;
  }
  out = std::move(items);
  return {};
}

template <typename T>
core::Result<void> decode(const json::value& v, std::string_view key,
                          std::map<std::string, T>& out) {
  const json::object* obj = v.if_object();
  if (obj == nullptr) return typeError(v, key, "map");
  std::map<std::string, T> items;
  for (const auto& entry : *obj) {
    T& item = items[std::string(entry.key())];
    if (entry.value().is_null()) continue;
    if (auto r = decode(entry.value(), key, item); !r) return r;
  }
  out = std::move(items);
  return {};
}

template <typename T>
core::Result<void> decode(const json::value& v, std::string_view key, std::optional<T>& out) {
  T item{};
  if (auto r = decode(v, key, item); !r) return r;
  out = std::move(item);
  return {};
}

template <typename R>
core::Result<R> fromJson(const json::value& v, std::string_view key) {
  R record{};
  if (v.is_null()) return record;
  const json::object* obj = v.if_object();
  if (obj == nullptr) return typeError(v, key, "object");
  std::optional<core::Error> failure;
  visitFields(record, [&](std::string_view field, auto&& out) {
    if (failure) return;
    const json::value* value = obj->if_contains(field);
    if (value == nullptr || value->is_null()) return;
    if (auto decoded = decode(*value, field, std::forward<decltype(out)>(out)); !decoded) {
      failure = decoded.error();
    }
  });
  if (failure) return std::unexpected(*failure);
  return record;
}

// A rule keeps its pattern under "regexp": {"raw": ...}.
template <>
core::Result<Rule> fromJson<Rule>(const json::value& v, std::string_view key) {
  Rule rule;
  if (v.is_null()) return rule;
  const json::object* obj = v.if_object();
  if (obj == nullptr) return typeError(v, key, "object");
  auto field = [&](std::string_view name, auto& out) -> core::Result<void> {
    const json::value* value = obj->if_contains(name);
    if (value == nullptr || value->is_null()) return {};
    return decode(*value, name, out);
  };
  if (auto r = field("regex", rule.Regex); !r) return std::unexpected(r.error());
  if (auto r = field("allow", rule.Allow); !r) return std::unexpected(r.error());
  if (auto r = field("path", rule.Path); !r) return std::unexpected(r.error());
  if (const json::value* re = obj->if_contains("regexp"); re != nullptr && !re->is_null()) {
    const json::object* reObj = re->if_object();
    if (reObj == nullptr) return typeError(*re, "regexp", "object");
    if (const json::value* raw = reObj->if_contains("raw"); raw != nullptr && !raw->is_null()) {
      if (auto r = decode(*raw, "raw", rule.Raw); !r) return std::unexpected(r.error());
    }
  }
  return rule;
}

}  // namespace

json::object ToJson(const Permissions& p) { return toObject(p); }
json::object ToJson(const Sorting& s) { return toObject(s); }
json::object ToJson(const Rule& r) {
  return json::object{{"regex", r.Regex},
                      {"allow", r.Allow},
                      {"path", r.Path},
                      {"regexp", json::object{{"raw", r.Raw}}}};
}
json::object ToJson(const User& u) { return toObject(u); }
json::object ToJson(const UserDefaults& d) { return toObject(d); }
json::object ToJson(const Settings& s) { return toObject(s); }
json::object ToJson(const Link& l) { return toObject(l); }
json::object ToJson(const ShareUserPass& s) { return toObject(s); }
json::object ToJson(const FennoxSettings& f) { return toObject(f); }

core::Result<Permissions> PermissionsFromJson(const json::value& v) {
  return fromJson<Permissions>(v, "perm");
}
core::Result<Rule> RuleFromJson(const json::value& v) { return fromJson<Rule>(v, "rule"); }
core::Result<User> UserFromJson(const json::value& v) { return fromJson<User>(v, "user"); }
core::Result<UserDefaults> UserDefaultsFromJson(const json::value& v) {
  return fromJson<UserDefaults>(v, "defaults");
}
core::Result<Settings> SettingsFromJson(const json::value& v) {
  return fromJson<Settings>(v, "settings");
}
core::Result<Link> LinkFromJson(const json::value& v) { return fromJson<Link>(v, "link"); }
core::Result<ShareUserPass> ShareUserPassFromJson(const json::value& v) {
  return fromJson<ShareUserPass>(v, "shareUserPass");
}
core::Result<FennoxSettings> FennoxSettingsFromJson(const json::value& v) {
  return fromJson<FennoxSettings>(v, "fennox");
}

}  // namespace filemanager
