/*
 * Compares the texts of durations and instants with literal strings, mostly row by row from
 * tables. Tests of instants start from kInstant, or from the epoch for a time before 1970, and set
 * the zone first, because the formatters read the process's local zone.
 */
#include "core/time_text.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "testing/util.h"

namespace core {
namespace {

using testing::ScopedTimeZone;

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// 2026-12-14 05:05:09 UTC.
const std::chrono::system_clock::time_point kInstant{seconds(1797224709)};

TEST(FormatDurationTest, MatchesTheDurationText) {
  struct Case {
    nanoseconds d;
    const char* want;
  };
  // The rows sit on the edges of the unit choice: 999'999'999 ns is still below one second and so
  // stays in ms, while 2m keeps its zero seconds. INT64_MIN has a magnitude one above INT64_MAX,
  // so negating it as a signed 64-bit count would overflow.
  const Case cases[] = {
      {nanoseconds(0), "0s"},
      {nanoseconds(1), "1ns"},
      {nanoseconds(100), "100ns"},
      {nanoseconds(999), "999ns"},
      {nanoseconds(1500), "1.5µs"},
      {microseconds(1), "1µs"},
      {nanoseconds(12'500'000), "12.5ms"},
      {nanoseconds(999'999'999), "999.999999ms"},
      {milliseconds(4250), "4.25s"},
      {seconds(1), "1s"},
      {nanoseconds(1'000'000'001), "1.000000001s"},
      {minutes(2), "2m0s"},
      {minutes(61), "1h1m0s"},
      {hours(1) + minutes(2) + milliseconds(3500), "1h2m3.5s"},
      {hours(100), "100h0m0s"},
      {-milliseconds(1500), "-1.5s"},
      {-nanoseconds(5), "-5ns"},
      {nanoseconds(INT64_MAX), "2562047h47m16.854775807s"},
      {nanoseconds(INT64_MIN), "-2562047h47m16.854775808s"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatDuration(c.d), c.want) << c.d.count() << "ns";
  }
}

TEST(FormatTimeTest, PrintsLocalTimeWithOffset) {
  struct Case {
    const char* tz;
    const char* rfc3339;
    const char* dateTime;
    const char* fileStamp;
  };
  // A POSIX TZ string counts hours west of UTC as positive, so "CST-8" lies east and prints
  // +08:00. Such strings need no zone database.
  const Case cases[] = {
      {"UTC0", "2026-12-14T05:05:09Z", "2026-12-14 05:05:09", "2026-12-14-05-05-09"},
      {"CST-8", "2026-12-14T13:05:09+08:00", "2026-12-14 13:05:09", "2026-12-14-13-05-09"},
      // Three and a half hours west of UTC: the offset keeps its minutes and the date goes back.
      {"XYZ+3:30", "2026-12-14T01:35:09-03:30", "2026-12-14 01:35:09", "2026-12-14-01-35-09"},
      {"ABC+6", "2026-12-13T23:05:09-06:00", "2026-12-13 23:05:09", "2026-12-13-23-05-09"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tz);
    ScopedTimeZone tz(c.tz);
    EXPECT_EQ(FormatRfc3339(kInstant), c.rfc3339);
    EXPECT_EQ(FormatDateTime(kInstant), c.dateTime);
    EXPECT_EQ(FormatFileStamp(kInstant), c.fileStamp);
  }
}

TEST(FormatTimeTest, DropsFractionsOfASecond) {
  ScopedTimeZone tz("UTC0");
  // 999 ms must not round up to 05:05:10. Below, truncating -1 ms toward zero would print
  // 1970-01-01T00:00:00Z.
  EXPECT_EQ(FormatRfc3339(kInstant + milliseconds(999)), "2026-12-14T05:05:09Z");
  // Before 1970 the fraction still rounds toward the earlier second.
  EXPECT_EQ(FormatRfc3339(std::chrono::system_clock::time_point(-milliseconds(1))),
            "1969-12-31T23:59:59Z");
}

TEST(FormatTimeTest, UsesZoneDatabaseWhenInstalled) {
  // Without the database the zone name cannot yield +08:00, so the test is skipped rather than
  // failed.
  if (::access("/usr/share/zoneinfo/Asia/Shanghai", R_OK) != 0) GTEST_SKIP() << "no tzdata";
  ScopedTimeZone tz("Asia/Shanghai");
  EXPECT_EQ(FormatRfc3339(kInstant), "2026-12-14T13:05:09+08:00");
}

}  // namespace
}  // namespace core
