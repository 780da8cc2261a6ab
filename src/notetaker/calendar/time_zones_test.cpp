/*
 * Checks the zone code at its two entry points: TZID texts against the expected ZoneKind, and
 * local date-times against UTC instants. The floating-time test pins the process-wide local zone
 * and must put it back, since the other tests share it.
 */
#include "notetaker/calendar/time_zones.h"

#include <gtest/gtest.h>

#include "notetaker/calendar/calendar_test_time.h"
#include "support/log_capture.h"

namespace velto::calendar {
namespace {

using date::days;
using date::year;

// The rows follow the order of the lookups in resolve_tzid: exact name, path tail, location map,
// Windows name, UTC spellings, offset label. "GMT" and "gmt" differ on purpose, as the first is
// found as a zone name and the second is not.
TEST(TimeZones, ResolveTzidTable) {
  TzidLocationMap locations{{"Romance Display", "Europe/Paris"}, {"Broken", "Not/AZone"}};
  struct Case {
    const char* tzid;
    ZoneKind zone;
  } cases[] = {
      {"  \"America/New_York\" ", ZoneKind::named("America/New_York")},
      {"US/Eastern", ZoneKind::named("US/Eastern")},
      {"/citadel.org/20070227_1/America/New_York", ZoneKind::named("America/New_York")},
      {"Romance Display", ZoneKind::named("Europe/Paris")},
      {"W. Europe Standard Time", ZoneKind::named("Europe/Berlin")},
      {"(UTC+05:30) Chennai, Kolkata, Mumbai, New Delhi", ZoneKind::fixed(19'800)},
      {"(UTC-03:00) Brasilia", ZoneKind::fixed(-10'800)},
      {"gmt", ZoneKind::utc()},
      {"Z", ZoneKind::utc()},
      {"GMT", ZoneKind::named("GMT")},
      {"", ZoneKind::floating()},
      {"\"\"", ZoneKind::floating()},
      {"america/new_york", ZoneKind::utc()},  // names are case-sensitive; unknown → UTC
  };
  // Capturing has to begin before the loop, because the last row logs the warning that is checked
  // after it.
  testing_support::LogCapture logs;
  for (const auto& c : cases) EXPECT_EQ(resolve_tzid(c.tzid, locations), c.zone) << c.tzid;
  EXPECT_TRUE(logs.contains("calendar: unknown time zone 'america/new_york', falling back to UTC"));

  logs.clear();
  EXPECT_EQ(resolve_tzid("Broken", locations), ZoneKind::utc());  // a bad location does not stop the search
  EXPECT_TRUE(logs.contains("[nodra_app_lib::notetaker::calendar][WARN] calendar: unknown time zone 'Broken'"));
}

// New York is five hours behind UTC in winter, so 09:00 becomes 14:00, and four hours behind in
// summer time, which the repeated 01:30 still uses on its first pass.
TEST(TimeZones, LocalToUtcAcrossClockChanges) {
  auto ny = ZoneKind::named("America/New_York");
  struct Case {
    const char* what;
    LocalDateTime local;
    ZoneKind zone;
    std::optional<int64_t> expected;
  } cases[] = {
      {"skipped hour reads one hour later", {year{2026} / 3 / 8, std::chrono::hours{2} + std::chrono::minutes{30}},
       ny, utc_ms(2026, 3, 8, 7, 30)},  // 03:30 EDT
      {"repeated hour takes the earlier instant", {year{2026} / 11 / 1, std::chrono::hours{1} + std::chrono::minutes{30}},
       ny, utc_ms(2026, 11, 1, 5, 30)},  // 01:30 EDT
      {"plain winter time", {year{2026} / 1 / 15, std::chrono::hours{9}}, ny, utc_ms(2026, 1, 15, 14, 0)},
      {"utc", {year{2026} / 1 / 15, std::chrono::hours{9}}, ZoneKind::utc(), utc_ms(2026, 1, 15, 9, 0)},
      {"fixed", {year{2026} / 1 / 15, std::chrono::hours{9}}, ZoneKind::fixed(19'800), utc_ms(2026, 1, 15, 3, 30)},
      {"invalid date", {year{2026} / 2 / 30, std::chrono::hours{9}}, ZoneKind::utc(), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(local_to_utc_ms(c.local, c.zone), c.expected) << c.what;
}

TEST(TimeZones, FloatingTimesUseThePinnedLocalZone) {
  // Tokyo is nine hours ahead of UTC, so 09:00 there is midnight UTC on the same date, by either
  // entry point.
  set_local_zone_name("Asia/Tokyo");
  EXPECT_EQ(floating_to_utc_ms({year{2026} / 1 / 15, std::chrono::hours{9}}), utc_ms(2026, 1, 15, 0, 0));
  EXPECT_EQ(local_to_utc_ms({year{2026} / 1 / 15, std::chrono::hours{9}}, ZoneKind::floating()),
            utc_ms(2026, 1, 15, 0, 0));
  // The empty name lifts the pin; otherwise later tests in this process would run in Tokyo time.
  set_local_zone_name("");
}

}  // namespace
}  // namespace velto::calendar
