/*
 * Converts between time points and HTTP date text. Writing does its own calendar arithmetic on
 * whole seconds since 1970 and keeps the finished text in a per-thread cache, so a repeated second
 * costs one append. Reading tries strptime with one pattern after another and takes the result as
 * UTC.
 */
#include "http_utils/http_date.h"

#include <time.h>

#include <charconv>
#include <cstdint>
#include <cstring>

namespace http_utils {

void AppendHttpDate(std::string& out, std::chrono::system_clock::time_point t) {
  // Listings write many dates of the same second: the last one is kept per thread.
  thread_local std::int64_t cachedSecs = 0;
  thread_local char cached[40];
  thread_local std::size_t cachedLen = 0;
  // Floor, not truncation: half a second before the epoch belongs to second -1, not 0.
  std::int64_t secs = std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
  // A length of 0 marks a cache not yet filled, which cachedSecs cannot do, since 0 is also the
  // epoch's own second.
  if (cachedLen == 0 || secs != cachedSecs) {
    static constexpr char kDays[] = "ThuFriSatSunMonTueWed";  // 1970-01-01 was a Thursday
    static constexpr char kMonths[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
    // Subtracting 86399 rounds negative seconds down to their day: -1 gives day -1 and rest 86399,
    // which is 23:59:59.
    std::int64_t days = secs >= 0 ? secs / 86400 : (secs - 86399) / 86400;
    std::int64_t rest = secs - days * 86400;
    // The civil date of a day count (days from 1970-01-01), in the proleptic Gregorian calendar.
    std::int64_t z = days + 719468;
    // Years are counted from March so that the leap day comes last. Day 9075 gives z 728543, era
    // 4, doe 144155, yoe 394, doy 250 and mp 8, hence day 6, month 11, year 1994.
    std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    std::int64_t doe = z - era * 146097;
    std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    std::int64_t mp = (5 * doy + 2) / 153;
    std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
    std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
    std::int64_t year = yoe + era * 400 + (month <= 2);
    std::int64_t weekday = ((days % 7) + 7) % 7;

    char* p = cached;
    auto two = [&p](std::int64_t v) {
      *p++ = static_cast<char>('0' + v / 10 % 10);
      *p++ = static_cast<char>('0' + v % 10);
    };
    std::memcpy(p, kDays + weekday * 3, 3);
    p += 3;
    *p++ = ',';
    *p++ = ' ';
    two(day);
    *p++ = ' ';
    std::memcpy(p, kMonths + (month - 1) * 3, 3);
    p += 3;
    *p++ = ' ';
    if (year >= 0 && year <= 9999) {
      two(year / 100);
      two(year % 100);
    } else {
      p = std::to_chars(p, p + 12, year).ptr;
    }
    *p++ = ' ';
    two(rest / 3600);
    *p++ = ':';
    two(rest / 60 % 60);
    *p++ = ':';
    two(rest % 60);
    std::memcpy(p, " GMT", 4);
    p += 4;
    cachedLen = static_cast<std::size_t>(p - cached);
    cachedSecs = secs;
  }
  out.append(cached, cachedLen);
}

std::string FormatHttpDate(std::chrono::system_clock::time_point t) {
  std::string out;
  AppendHttpDate(out, t);
  return out;
}

std::optional<std::chrono::system_clock::time_point> ParseHttpDate(std::string_view text) {
  // strptime needs a terminated string; a date longer than any valid form is no date.
  if (text.size() > 64) return std::nullopt;
  std::string s(text);
  static constexpr const char* kForms[] = {
      "%a, %d %b %Y %H:%M:%S GMT",
      "%A, %d-%b-%y %H:%M:%S GMT",
      "%a %b %e %H:%M:%S %Y",
  };
  for (const char* form : kForms) {
    // Cleared for each form, since a failed attempt may have filled some fields.
    std::tm tm{};
    const char* end = strptime(s.c_str(), form, &tm);
    // Text left after the date, or PST where the pattern has GMT, rejects the form.
    if (end == nullptr || *end != '\0') continue;
    std::time_t secs = timegm(&tm);
    return std::chrono::system_clock::from_time_t(secs);
  }
  return std::nullopt;
}

}  // namespace http_utils
