#pragma once
// The time-zone model of the calendar readers: which zone a local date-time is meant in, how
// a TZID text names one, and how a local date-time becomes a UTC instant.

#include <date/date.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "notetaker/calendar/ics_reader.h"

namespace date {
class time_zone;
}

namespace velto::calendar {

struct ZoneKind {
  enum class Kind { Utc, Named, Fixed, Floating };
  Kind kind = Kind::Floating;
  std::string name;            // Named: the IANA zone name
  int32_t offset_seconds = 0;  // Fixed: seconds east of UTC, -86,399 .. 86,399

  static ZoneKind utc() { return {Kind::Utc, {}, 0}; }
  static ZoneKind floating() { return {Kind::Floating, {}, 0}; }
  static ZoneKind named(std::string n) { return {Kind::Named, std::move(n), 0}; }
  static ZoneKind fixed(int32_t s) { return {Kind::Fixed, {}, s}; }
  bool operator==(const ZoneKind&) const = default;
};

struct LocalDateTime {
  date::year_month_day date;
  std::chrono::seconds time_of_day{0};  // seconds since midnight
};

// TZID parameter value → zone; an unknown name logs a warning and gives UTC.
ZoneKind resolve_tzid(std::string_view tzid, const TzidLocationMap& locations);

// The instant (ms since the epoch) of a local date-time in a zone. A local time skipped by a
// clock change is read one hour later; a repeated one gives the earlier instant. Nothing when it
// cannot be converted.
std::optional<int64_t> local_to_utc_ms(const LocalDateTime& local, const ZoneKind& zone);
std::optional<int64_t> floating_to_utc_ms(const LocalDateTime& local);

// Whether the text is exactly a zone (or alias) name of the IANA database.
bool is_iana_zone_name(std::string_view name);

// The machine's zone for floating times: the one set here (tests pin it), else TZ, else the
// system's setting, else UTC. Passing an empty name restores the default.
void set_local_zone_name(const std::string& name);
const date::time_zone* local_zone();

}  // namespace velto::calendar
