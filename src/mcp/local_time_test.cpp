/*
 * Checks date parsing, day bounds and formatting against instants worked out by hand in UTC.
 * Expected values come from utc_ms and fixed day numbers, so they don't depend on the conversions
 * under test. Tests that depend on the zone set it first through use_zone, and TearDown puts the
 * process back on UTC.
 */
#include "mcp/local_time.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <limits>

namespace velto::mcp {
namespace {

// Zones written as POSIX rules, so the tests need no time-zone database.
constexpr const char* kBerlin = "CET-1CEST,M3.5.0,M10.5.0/3";
// Clocks jump at midnight: 00:00 → 01:00 on the first Sunday of October, and 01:00 → 00:00
// (midnight twice) on the third Sunday of March.
constexpr const char* kMidnightShift = "XST3XDT,M10.1.0/0,M3.3.0/1";

class LocalTime : public ::testing::Test {
 protected:
  // tzset makes the new TZ take effect at once; localtime_r alone is not required to reread the
  // variable.
  void use_zone(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }
  // TZ belongs to the whole process, so a zone left set would leak into later tests.
  void TearDown() override {
    setenv("TZ", "UTC0", 1);
    tzset();
  }
};

// The int64_t day count comes first, so the whole product is computed in 64 bits: day 20760 at
// 13:05 gives 1'793'711'100'000.
constexpr int64_t utc_ms(int64_t days_since_epoch, int h, int m) { return ((days_since_epoch * 24 + h) * 60 + m) * 60'000; }
// Days since 1970-01-01 of some dates used below.
constexpr int64_t k20260328 = 20540, k20260329 = 20541, k20261024 = 20750, k20261025 = 20751,
                  k20261103 = 20760, k20261004 = 20730, k20260315 = 20527;

TEST_F(LocalTime, ParsesCalendarDates) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {{"2026-11-03", true}, {"2026-11-3", true},  {"2024-02-29", true}, {"2026-02-29", false},
               {"2026-13-01", false}, {"2026-00-10", false}, {"3 Nov", false},   {"2026-11-03T10:00", false},
               {"2026/11/03", false}, {"", false},           {"-", false},       {"2026-11-031", false}};
  for (const auto& c : cases) EXPECT_EQ(parse_civil_date(c.text).has_value(), c.ok) << c.text;
  // The last day of December makes next_day roll over day, month and year together.
  auto d = parse_civil_date("2026-12-31");
  ASSERT_TRUE(d);
  auto n = next_day(*d);
  EXPECT_EQ(n.year, 2027);
  EXPECT_EQ(n.month, 1);
  EXPECT_EQ(n.day, 1);
}

TEST_F(LocalTime, DayBoundsFollowClockChanges) {
  use_zone(kBerlin);
  struct Case {
    CivilDate day;
    int64_t midnight, next_midnight;
  } cases[] = {
      {{2026, 11, 3}, utc_ms(k20261103 - 1, 23, 0), utc_ms(k20261103, 23, 0)},  // 24 h
      {{2026, 3, 29}, utc_ms(k20260328, 23, 0), utc_ms(k20260329, 22, 0)},       // 23 h
      {{2026, 10, 25}, utc_ms(k20261024, 22, 0), utc_ms(k20261025, 23, 0)},      // 25 h
  };
  for (const auto& c : cases) {
    EXPECT_EQ(local_midnight_ms(c.day), c.midnight) << c.day.month << "/" << c.day.day;
    EXPECT_EQ(local_day_start_ms(c.day), c.midnight) << c.day.month << "/" << c.day.day;
    // The end of a day is the start of the next one: 29 March runs from 23:00 UTC to 22:00 UTC, 23
    // hours.
    EXPECT_EQ(local_day_start_ms(next_day(c.day)), c.next_midnight) << c.day.month << "/" << c.day.day;
  }
}

TEST_F(LocalTime, MidnightSkippedOrRepeated) {
  use_zone(kMidnightShift);
  // Skipped: no midnight, but the day still starts (at 01:00 summer time).
  EXPECT_FALSE(local_midnight_ms({2026, 10, 4}));
  // 00:00 at UTC-3 would be 03:00 UTC, the very instant at which the clock jumps to 01:00 at
  // UTC-2.
  EXPECT_EQ(local_day_start_ms({2026, 10, 4}), utc_ms(k20261004, 3, 0));
  // Shown twice: the earlier one.
  EXPECT_EQ(local_midnight_ms({2026, 3, 15}), utc_ms(k20260315, 2, 0));
  EXPECT_EQ(local_day_start_ms({2026, 3, 15}), utc_ms(k20260315, 2, 0));
}

TEST_F(LocalTime, FormatsWithOffset) {
  struct Case {
    const char* tz;
    int64_t ms;
    const char* want;
  } cases[] = {
      {kBerlin, utc_ms(k20261103, 13, 5), "2026-11-03 14:05 +01:00"},
      {kBerlin, utc_ms(k20260329, 12, 0), "2026-03-29 14:00 +02:00"},
      {kMidnightShift, utc_ms(k20261103, 13, 5), "2026-11-03 11:05 -02:00"},
      {"IST-5:30", utc_ms(k20261103, 13, 5), "2026-11-03 18:35 +05:30"},
      {"UTC0", -500, "1969-12-31 23:59 +00:00"},
      {"UTC0", std::numeric_limits<int64_t>::max(), ""},
      {"UTC0", std::numeric_limits<int64_t>::min(), ""},
  };
  // POSIX zone strings count hours west of Greenwich as positive, so "IST-5:30" must print +05:30.
  // The two int64_t limits lie about 292 million years from 1970, past the years the formatter
  // accepts.
  for (const auto& c : cases) {
    use_zone(c.tz);
    EXPECT_EQ(format_local_time(c.ms), c.want) << c.tz << " " << c.ms;
  }
}

}  // namespace
}  // namespace velto::mcp
