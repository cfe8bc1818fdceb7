#include "filemanager/records.h"

#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <type_traits>

#include "core/base64.h"
#include "core/json_record.h"

namespace filemanager {
namespace {

namespace json = boost::json;
using Clock = std::chrono::system_clock;
using core::json_record::TypeError;

// Reads exactly count digits, with no sign or space allowed. pos moves only on success, while out
// may hold a partial number after a failure. "2023" builds up as 2, 20, 202, 2023.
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

// Steps over one required character. A lowercase "t" is accepted where "T" is asked for; other
// characters must match exactly.
bool expect(std::string_view s, std::size_t& pos, char c) {
  if (pos >= s.size() || (s[pos] != c && !(c == 'T' && s[pos] == 't'))) return false;
  ++pos;
  return true;
}

// "2006-01-02T15:04:05[.fraction](Z|+hh:mm|-hh:mm)".
std::optional<Clock::time_point> parseTime(std::string_view s) {
  int year, mon, day, hour, min, sec;
  std::size_t pos = 0;
  // The chain stops at the first failure, and each step starts where the one before it ended, so
  // the order is the format. The numbers are uninitialised until read, which is why a failure must
  // return before they are used.
  if (!parseDigits(s, pos, 4, year) || !expect(s, pos, '-') || !parseDigits(s, pos, 2, mon) ||
      !expect(s, pos, '-') || !parseDigits(s, pos, 2, day) || !expect(s, pos, 'T') ||
      !parseDigits(s, pos, 2, hour) || !expect(s, pos, ':') || !parseDigits(s, pos, 2, min) ||
      !expect(s, pos, ':') || !parseDigits(s, pos, 2, sec)) {
    return std::nullopt;
  }
  // Day is checked only roughly here; the calendar check further down knows the month lengths.
  // Second 60 is let through for leap seconds and carries into the next minute when the parts are
  // summed.
  if (mon < 1 || mon > 12 || day < 1 || day > 31 || hour > 23 || min > 59 || sec > 60) {
    return std::nullopt;
  }
  std::int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    std::size_t digits = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits after the ninth are still consumed but dropped, so a finer fraction is cut off
      // rather than refused or overflowing nanos.
      if (digits < 9) nanos = nanos * 10 + (s[pos] - '0');
      ++digits;
      ++pos;
    }
    if (digits == 0) return std::nullopt;
    // Scales a short fraction up to nanoseconds: ".5" reads as 5 with one digit, then eight
    // multiplications make 500000000.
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
    // "-05:30" gives -(5 * 3600 + 30 * 60) = -19800 seconds. The sum below subtracts the offset,
    // so 10:00+02:00 becomes 08:00 UTC.
    offset = sign * (oh * 3600 + om * 60);
  } else {
    // A time without a zone is refused, since its instant would be unknown.
    return std::nullopt;
  }
  // Text left over after the zone makes the whole value invalid.
  if (pos != s.size()) return std::nullopt;
  std::chrono::year_month_day ymd{std::chrono::year(year), std::chrono::month(mon),
                                  std::chrono::day(day)};
  // Catches days the month does not have, such as 30 February, or 29 February outside a leap year.
  if (!ymd.ok()) return std::nullopt;
  auto secs = std::chrono::sys_days(ymd).time_since_epoch() + std::chrono::hours(hour) +
              std::chrono::minutes(min) + std::chrono::seconds(sec) - std::chrono::seconds(offset);
  // The cast drops whatever precision the system clock's own tick cannot hold.
  return Clock::time_point(
      std::chrono::duration_cast<Clock::duration>(secs + std::chrono::nanoseconds(nanos)));
}

// ---- Base64 ----

std::optional<std::string> decodeBase64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out(3 * (text.size() / 4), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts padding as zero bytes, so its result is a multiple of three. "YQ=="
  // returns 3, and taking off two for the "=" signs leaves the single byte "a".
  std::size_t padding = 0;
  if (!text.empty() && text.back() == '=') ++padding;
  if (text.size() > 1 && text[text.size() - 2] == '=') ++padding;
  out.resize(static_cast<std::size_t>(n) - padding);
  return out;
}

}  // namespace

std::string FormatTime(Clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  std::int64_t secs = ns / 1'000'000'000;
  std::int64_t frac = ns % 1'000'000'000;
  // Division rounds toward zero, so a time before 1970 leaves a negative remainder. Half a second
  // before the epoch gives 0 and -500000000, which becomes -1 and 500000000 and prints as
  // 23:59:59.5 on the day before.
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
  // A whole second gets no fraction at all. Otherwise nine digits are printed with leading zeros
  // kept, and trailing zeros go: ".123450000" becomes ".12345". Because the fraction is not zero,
  // the trimming stops at a digit before it reaches the dot.
  if (frac != 0) {
    char digits[16];
    std::snprintf(digits, sizeof digits, ".%09lld", static_cast<long long>(frac));
    std::string f = digits;
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  return out + "Z";
}

// ---- the records' members, in the documented order ----
//
// The codec of core/json_record.h finds these, and the wrappers' encoders and
// decoders below, by argument-dependent lookup: they live in this namespace,
// not in an unnamed one.

// Bytes written as standard padded Base64, and a time written as RFC 3339 text.
template <typename S>
struct AsBase64 {
  // Refers to the record's own member, so decoding into a wrapper fills the record and the wrapper
  // must not outlive it.
  S& bytes;
};
template <typename T>
struct AsTime {
  T& time;
};
// Lets S be deduced with its constness: a const record gives AsBase64<const std::string>, which
// the encoder takes, and a mutable one gives the form the decoder takes.
template <typename T>
AsBase64(T&) -> AsBase64<T>;
template <typename T>
AsTime(T&) -> AsTime<T>;

// R may be const or not, so the same list serves writing and reading, and the requires clause
// picks the list by record type. The order of the calls sets the order of the keys. A member left
// out of its list is neither written nor read.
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

// The key is raw bytes that need not be valid text, so it goes through the Base64 wrapper instead
// of being written as a plain string.
template <typename R, typename F>
void visitFields(R& s, F&& f) requires std::is_same_v<std::remove_const_t<R>, Settings> {
  f("key", AsBase64{s.Key});
  f("createUserDir", s.CreateUserDir);
  f("defaults", s.Defaults);
  f("commands", s.Commands);
  f("shell", s.Shell);
  f("rules", s.Rules);
}

// The expiry here is a plain number of seconds, unlike the RFC 3339 text that peer credentials
// use.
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
  f("expired_at", AsTime{s.ExpiredAt});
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

json::value JsonEncode(AsBase64<const std::string> b) {
  return json::string(core::EncodeBase64(b.bytes));
}

// The wrapper is passed by value but still points at the record's member. That member is assigned
// only after decoding succeeds, so wrong types and bad Base64 leave it as it was.
core::Result<void> JsonDecode(const json::value& v, std::string_view key,
                              AsBase64<std::string> out) {
  if (!v.is_string()) return TypeError(v, key, "[]uint8");
  auto bytes = decodeBase64(v.get_string());
  if (!bytes) {
    return core::Fail(core::ErrorKind::kInvalid,
                      "illegal base64 data in field " + std::string(key));
  }
  out.bytes = std::move(*bytes);
  return {};
}

json::value JsonEncode(AsTime<const Clock::time_point> t) {
  return json::string(FormatTime(t.time));
}

// Accepts any zone offset that parseTime understands, but the offset itself is not kept: the time
// is written back in UTC.
core::Result<void> JsonDecode(const json::value& v, std::string_view key,
                              AsTime<Clock::time_point> out) {
  if (!v.is_string()) return TypeError(v, key, "Time");
  auto t = parseTime(v.get_string());
  if (!t) {
    return core::Fail(core::ErrorKind::kInvalid,
                      "parsing time \"" + std::string(v.get_string()) + "\" as RFC 3339");
  }
  out.time = *t;
  return {};
}

// A rule keeps its pattern under "regexp": {"raw": ...}.
json::value JsonEncode(const Rule& r) { return ToJson(r); }

// Fills a local rule and moves it to out at the end, so a failure halfway leaves the caller's rule
// untouched.
core::Result<void> JsonDecode(const json::value& v, std::string_view key, Rule& out) {
  using core::json_record::JsonDecode;
  const json::object* obj = v.if_object();
  if (obj == nullptr) return TypeError(v, key, "object");
  Rule rule;
  // A missing key and a null both keep the member's default. The using declaration above brings in
  // the codec's overloads for bool and string, next to the ones this namespace declares.
  auto field = [&](std::string_view name, auto& member) -> core::Result<void> {
    const json::value* value = obj->if_contains(name);
    if (value == nullptr || value->is_null()) return {};
    return JsonDecode(*value, name, member);
  };
  if (auto r = field("regex", rule.Regex); !r) return r;
  if (auto r = field("allow", rule.Allow); !r) return r;
  if (auto r = field("path", rule.Path); !r) return r;
  // The pattern is optional at both levels: without "regexp", or without "raw" inside it, Raw
  // stays empty. A "regexp" that is present but not an object is an error.
  if (const json::value* re = obj->if_contains("regexp"); re != nullptr && !re->is_null()) {
    const json::object* reObj = re->if_object();
    if (reObj == nullptr) return TypeError(*re, "regexp", "object");
    if (const json::value* raw = reObj->if_contains("raw"); raw != nullptr && !raw->is_null()) {
      if (auto r = JsonDecode(*raw, "raw", rule.Raw); !r) return r;
    }
  }
  out = std::move(rule);
  return {};
}

json::object ToJson(const Permissions& p) { return core::RecordToJson(p); }
json::object ToJson(const Sorting& s) { return core::RecordToJson(s); }
// All four keys are written whichever kind of rule it is, so a path rule still carries "regexp"
// with an empty "raw". The JsonEncode for rules calls this, which gives rules inside users and
// settings the same form.
json::object ToJson(const Rule& r) {
  return json::object{{"regex", r.Regex},
                      {"allow", r.Allow},
                      {"path", r.Path},
                      {"regexp", json::object{{"raw", r.Raw}}}};
}
json::object ToJson(const User& u) { return core::RecordToJson(u); }
json::object ToJson(const UserDefaults& d) { return core::RecordToJson(d); }
json::object ToJson(const Settings& s) { return core::RecordToJson(s); }
json::object ToJson(const Link& l) { return core::RecordToJson(l); }
json::object ToJson(const ShareUserPass& s) { return core::RecordToJson(s); }
json::object ToJson(const FennoxSettings& f) { return core::RecordToJson(f); }

core::Result<Permissions> PermissionsFromJson(const json::value& v) {
  return core::RecordFromJson<Permissions>(v, "field perm");
}

// Calls the rule decoder directly, as a rule has no visitFields list. Null gives a default rule,
// which denies and has an empty path.
core::Result<Rule> RuleFromJson(const json::value& v) {
  Rule rule;
  if (v.is_null()) return rule;
  if (auto r = JsonDecode(v, "rule", rule); !r) return std::unexpected(r.error());
  return rule;
}

// Home is not in the user's field list, so a decoded user has an empty Home until it is set
// separately.
core::Result<User> UserFromJson(const json::value& v) {
  return core::RecordFromJson<User>(v, "field user");
}
core::Result<UserDefaults> UserDefaultsFromJson(const json::value& v) {
  return core::RecordFromJson<UserDefaults>(v, "field defaults");
}
core::Result<Settings> SettingsFromJson(const json::value& v) {
  return core::RecordFromJson<Settings>(v, "field settings");
}
core::Result<Link> LinkFromJson(const json::value& v) {
  return core::RecordFromJson<Link>(v, "field link");
}
core::Result<ShareUserPass> ShareUserPassFromJson(const json::value& v) {
  return core::RecordFromJson<ShareUserPass>(v, "field shareUserPass");
}
core::Result<FennoxSettings> FennoxSettingsFromJson(const json::value& v) {
  return core::RecordFromJson<FennoxSettings>(v, "field fennox");
}

}  // namespace filemanager
