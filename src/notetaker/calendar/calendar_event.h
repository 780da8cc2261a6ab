#pragma once
// One occurrence of a calendar meeting, and the reading of one VEVENT into the template that
// the recurrence expansion turns into occurrences.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <unordered_set>
#include <variant>
#include <vector>

#include "notetaker/calendar/ics_reader.h"
#include "notetaker/calendar/time_zones.h"

namespace velto::calendar {

// Milliseconds in a day.
inline constexpr int64_t kDayMs = 86'400'000;

// The longest title and attendee name an event keeps, in bytes: a longer one is cut at a
// character's edge and ends in "…". A join link longer than its bound is no link (cut, it
// would lead nowhere). Every occurrence of a series carries them.
inline constexpr size_t kMaxTitleBytes = 1024;
inline constexpr size_t kMaxAttendeeBytes = 256;
inline constexpr size_t kMaxJoinUrlBytes = 4096;

struct CalendarEvent {
  std::string id;  // "{uid}_{scheduled start as RFC 3339 UTC}"
  std::string title;
  int64_t start_ms = 0;
  int64_t end_ms = 0;
  bool all_day = false;
  std::optional<std::string> join_url;
  std::vector<std::string> attendees;
  bool declined = false;
  bool operator==(const CalendarEvent&) const = default;
};

// The front end's form: exactly these keys, in this order; an absent join_url is null.
nlohmann::ordered_json to_json(const CalendarEvent& event);

// One DATE or DATE-TIME value.
struct IcsDateValue {
  enum class Kind { Invalid, Date, DateTime };
  Kind kind = Kind::Invalid;
  date::year_month_day date{};
  std::chrono::seconds time_of_day{0};
  ZoneKind zone;

  // The instant: local midnight in the machine's zone for a DATE, the date-time in its zone
  // otherwise. Nothing for an invalid value or one that cannot be converted.
  std::optional<int64_t> instant() const;
};

enum class RuleFrequency { Daily = 0, Weekly = 1, Monthly = 2, Yearly = 3 };

struct WeekdayNum {
  std::optional<int32_t> ordinal;  // never 0
  int weekday = 0;                 // 0 Monday .. 6 Sunday
  bool operator==(const WeekdayNum&) const = default;
};

struct RecurrenceRule {
  RuleFrequency freq = RuleFrequency::Daily;
  uint32_t interval = 1;
  std::optional<uint32_t> count;
  std::optional<int64_t> until_ms;
  std::vector<WeekdayNum> by_day;
  std::vector<int32_t> by_month_day;  // non-zero, -31..31
  std::vector<int32_t> by_month;      // 1..12
  std::vector<int32_t> by_set_pos;    // non-zero
  int week_start = 0;                 // Monday
};

struct EventTemplate {
  std::string uid;
  std::string title;
  date::year_month_day start_date{};
  std::chrono::seconds start_time{0};
  ZoneKind start_zone;
  bool all_day = false;
  int64_t duration_ms = 0;  // timed: > 0; all-day: all_day_days days
  int64_t all_day_days = 1;
  std::optional<RecurrenceRule> rule;
  std::vector<IcsDateValue> rdates;
  std::unordered_set<int64_t> exdates;
  std::vector<std::string> attendees;
  std::optional<std::string> join_url;
  bool declined = false;
};

IcsDateValue parse_ics_date_value(std::string_view value, const std::optional<std::string>& tzid, bool is_date,
                                  const TzidLocationMap& locations);
IcsDateValue parse_date_property(const IcsProperty& property, const TzidLocationMap& locations);

// Nothing when the event has no usable start or an RRULE that cannot be followed (logged).
std::optional<EventTemplate> convert_vevent(const std::string& uid, const std::vector<IcsProperty>& properties,
                                            const TzidLocationMap& locations,
                                            const std::optional<std::string>& owner_email);

// Reads an RRULE value; nothing (with the warnings) when it cannot be used. The zone is the
// event's start zone, in which a local UNTIL is meant. Each BY list keeps the first of entries
// that mean the same (so it holds a few hundred at most, whatever the text repeats).
std::optional<RecurrenceRule> parse_rrule(std::string_view value, const ZoneKind& start_zone);

// "{uid}_{the instant as RFC 3339 UTC with whole seconds}" (its milliseconds when the instant
// has no such date).
std::string instance_id(const std::string& uid, int64_t id_instant_ms);
CalendarEvent build_instance_event(const EventTemplate& tmpl, int64_t id_instant_ms, int64_t start_ms, int64_t end_ms);

std::optional<int> parse_weekday(std::string_view code);
std::optional<int64_t> parse_ics_duration(std::string_view text);

}  // namespace velto::calendar
