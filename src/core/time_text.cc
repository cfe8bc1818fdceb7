#include "core/time_text.h"

#include <cstdint>
#include <ctime>
#include <tuple>
#include <utility>

namespace core {
namespace {

// The broken-down local time of t, to the second (rounded down, also before 1970).
std::tm localTime(std::chrono::system_clock::time_point t) {
  const auto secs = std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
  const std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  localtime_r(&tt, &tm);
  return tm;
}

std::string strftimeText(const std::tm& tm, const char* format) {
  char buf[64];
  const size_t n = std::strftime(buf, sizeof buf, format, &tm);
  return std::string(buf, n);
}

void appendTwoDigits(std::string& out, long v) {
  out.push_back(static_cast<char>('0' + v / 10 % 10));
  out.push_back(static_cast<char>('0' + v % 10));
}

// Writes the fraction v / 10^prec into the end of buf (before position w), leaving out trailing
// zeros and, when the fraction is zero, the decimal point. Returns the new start and v / 10^prec.
std::pair<size_t, uint64_t> fmtFrac(char* buf, size_t w, uint64_t v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return {w, v};
}

size_t fmtInt(char* buf, size_t w, uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

}  // namespace

std::string FormatRfc3339(std::chrono::system_clock::time_point t) {
  const std::tm tm = localTime(t);
  std::string out = strftimeText(tm, "%Y-%m-%dT%H:%M:%S");
  long offset = tm.tm_gmtoff;
  if (offset == 0) {
    out.push_back('Z');
    return out;
  }
  out.push_back(offset < 0 ? '-' : '+');
  if (offset < 0) offset = -offset;
  appendTwoDigits(out, offset / 3600);
  out.push_back(':');
  appendTwoDigits(out, offset / 60 % 60);
  return out;
}

std::string FormatDateTime(std::chrono::system_clock::time_point t) {
  return strftimeText(localTime(t), "%Y-%m-%d %H:%M:%S");
}

std::string FormatFileStamp(std::chrono::system_clock::time_point t) {
  return strftimeText(localTime(t), "%Y-%m-%d-%H-%M-%S");
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  // Filled from the end; 32 bytes hold the longest text ("-2562047h47m16.854775808s").
  char buf[32];
  size_t w = sizeof buf;
  const int64_t count = d.count();
  const bool neg = count < 0;
  // Unsigned negation keeps the most negative value exact.
  uint64_t u = neg ? 0 - static_cast<uint64_t>(count) : static_cast<uint64_t>(count);

  constexpr uint64_t kMicro = 1000, kMilli = 1000 * kMicro, kSecond = 1000 * kMilli;
  if (u < kSecond) {
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) return "0s";
    if (u < kMicro) {
      buf[--w] = 'n';
    } else if (u < kMilli) {
      prec = 3;
      buf[--w] = '\xB5';  // U+00B5 MICRO SIGN in UTF-8: C2 B5
      buf[--w] = '\xC2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    std::tie(w, u) = fmtFrac(buf, w, u, prec);
    w = fmtInt(buf, w, u);
  } else {
    buf[--w] = 's';
    std::tie(w, u) = fmtFrac(buf, w, u, 9);
    w = fmtInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = fmtInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = fmtInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

}  // namespace core
