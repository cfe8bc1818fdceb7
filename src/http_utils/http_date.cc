#include "http_utils/http_date.h"

#include <time.h>

namespace http_utils {

void AppendHttpDate(std::string& out, std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  static constexpr char kDays[] = "ThuFriSatSunMonTueWed";  // 1970-01-01 was a Thursday
  static constexpr char kMonths[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
  auto secs = floor<seconds>(t);
  auto day = floor<days>(secs);
  year_month_day ymd{day};
  hh_mm_ss<seconds> time{secs - day};
  auto weekday = ((day.time_since_epoch().count() % 7) + 7) % 7;
  auto two = [&out](long v) {
    out.push_back(static_cast<char>('0' + v / 10 % 10));
    out.push_back(static_cast<char>('0' + v % 10));
  };
  out.append(kDays + weekday * 3, 3);
  out += ", ";
  two(static_cast<unsigned>(ymd.day()));
  out.push_back(' ');
  out.append(kMonths + (static_cast<unsigned>(ymd.month()) - 1) * 3, 3);
  out.push_back(' ');
  int year = static_cast<int>(ymd.year());
  if (year >= 0 && year <= 9999) {
    two(year / 100);
    two(year % 100);
  } else {
    out += std::to_string(year);
  }
  out.push_back(' ');
  two(time.hours().count());
  out.push_back(':');
  two(time.minutes().count());
  out.push_back(':');
  two(time.seconds().count());
  out += " GMT";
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
    std::tm tm{};
    const char* end = strptime(s.c_str(), form, &tm);
    if (end == nullptr || *end != '\0') continue;
    std::time_t secs = timegm(&tm);
    return std::chrono::system_clock::from_time_t(secs);
  }
  return std::nullopt;
}

}  // namespace http_utils
