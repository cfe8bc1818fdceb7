// HTTP dates: written in the IMF-fixdate form, read in any of the three forms HTTP allows.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace http_utils {

// "Sun, 06 Nov 1994 08:49:37 GMT", in UTC, to the second.
std::string FormatHttpDate(std::chrono::system_clock::time_point t);
// The same text appended to out (without allocating when out has room, and without the C
// library's locale-aware formatting: listings write one date per entry).
void AppendHttpDate(std::string& out, std::chrono::system_clock::time_point t);

// Reads the IMF-fixdate form, the RFC 850 form ("Sunday, 06-Nov-94 08:49:37 GMT") or the asctime
// form ("Sun Nov  6 08:49:37 1994"), tried in that order; nullopt when none fits.
std::optional<std::chrono::system_clock::time_point> ParseHttpDate(std::string_view text);

// True for the zero time point (the Unix epoch), which stands for "no time known".
inline bool IsZeroTime(std::chrono::system_clock::time_point t) {
  return t == std::chrono::system_clock::time_point{};
}

}  // namespace http_utils
