// Texts of instants and durations, as logs, file names and the control API print them.
//
// Instants are printed in the process's local time zone (TZ); every function is thread-safe.
#pragma once

#include <chrono>
#include <string>

namespace core {

// RFC 3339 to the second with the local offset: "2026-12-14T13:05:09+08:00", and "Z" in place of
// a zero offset ("2026-12-14T05:05:09Z").
std::string FormatRfc3339(std::chrono::system_clock::time_point t);

// Local date and time: "2026-12-14 13:05:09".
std::string FormatDateTime(std::chrono::system_clock::time_point t);

// Local date and time fit for a file name: "2026-12-14-13-05-09".
std::string FormatFileStamp(std::chrono::system_clock::time_point t);

// A duration with the largest unit first and zero leading units left out: "1h2m3.5s", "2m0s",
// "4.25s"; below one second a single number in "ms", "µs" (U+00B5) or "ns" ("12.5ms"); zero is
// "0s"; negative durations get a leading "-". Fractions carry no trailing zeros.
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace core
