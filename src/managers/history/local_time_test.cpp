/*
 * Checks the zone conversions and day texts against fixed instants from the tz database, so the
 * results do not depend on the machine's own zone. The cases sit on the edges: clock changes at
 * midnight, a year's end, leap days and the extremes of the integer range.
 */
#include "managers/history/local_time.h"

#include <gtest/gtest.h>

namespace velto::history {
namespace {

TEST(LocalTime, MidnightAcrossDaylightSavingChanges) {
  // Havana moves its clocks at midnight: 2022-03-13 00:00 never happens, and 2022-11-06
  // 00:00-00:59 happens twice.
  auto havana = LocalZone::named("America/Havana");
  ASSERT_TRUE(havana.ok()) << havana.error();
  EXPECT_EQ(havana->local_midnight({2022, 3, 13}), std::nullopt);
  // First 00:00 on 6 Nov is still daylight time (UTC-4): 04:00 UTC.
  EXPECT_EQ(havana->local_midnight({2022, 11, 6}), std::optional<int64_t>(1667707200));
  // An ordinary summer midnight at UTC-4, so 04:00 UTC.
  EXPECT_EQ(havana->local_midnight({2022, 7, 1}), std::optional<int64_t>(1656648000));
}

TEST(LocalTime, UnknownZoneIsAnError) { EXPECT_FALSE(LocalZone::named("Mars/Olympus").ok()); }

TEST(LocalTime, LocalFieldsFollowTheZone) {
  auto berlin = *LocalZone::named("Europe/Berlin");
  // Berlin is at UTC+1 in winter, so this reads 00:59:59 on the next day, in a new year.
  auto t = berlin.to_local(1767225599);  // 2025-12-31 23:59:59 UTC
  ASSERT_TRUE(t);
  EXPECT_EQ(format_day({t->year, t->month, t->day}), "2026-01-01");
  EXPECT_EQ(t->hour, 0u);
  EXPECT_FALSE(berlin.to_local(INT64_MAX));
  EXPECT_FALSE(berlin.to_local(INT64_MIN));
}

TEST(LocalTime, DayTextParsesOnlyRealDates) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {{"2026-02-28", true}, {"2024-02-29", true}, {"2026-02-29", false}, {"2026-13-01", false},
               {"2026-1-05", false}, {"26-01-05", false},  {"2026-01-05x", false}, {"today", false},
               {"", false}};
  // The texts cover wrong lengths as well as impossible dates.
  for (const auto& c : cases) EXPECT_EQ(parse_day(c.text).has_value(), c.ok) << c.text;
  EXPECT_EQ(add_days({2025, 12, 31}, 1), (LocalDate{2026, 1, 1}));
  EXPECT_EQ(add_days({2024, 3, 1}, -1), (LocalDate{2024, 2, 29}));
}

}  // namespace
}  // namespace velto::history
