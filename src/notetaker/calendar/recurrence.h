#pragma once
// Turning one calendar feed into the occurrences that fall into a time window: grouping events
// into series and overrides, expanding recurrence rules, exclusions and moved occurrences.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "notetaker/calendar/calendar_event.h"

namespace velto::calendar {

// The most occurrences one feed gives for a window: the first ones in calendar order (a
// warning says when more were there). Far above any real calendar's weeks; it keeps a feed of
// thousands of daily events from costing gigabytes.
inline constexpr size_t kMaxEventsPerFeed = 5000;

// The most work one feed's recurrence rules may take, over all its events together: a step per
// period walked, per day a period looks at (times the lists it is checked against) and per date
// it offers; each event also stops after 200,000 periods. A step costs some ten nanoseconds, so
// the bound is about a quarter of a second of one core, where a 4.5 MB feed of rules that never
// match took seventy. Real calendars need far less: a weekday series with a count that began
// five years ago takes some 15,000 steps. Each recurring event may take an equal part of what
// the events before it left; one that needs more yields only what it reached, and a warning
// says so.
inline constexpr int64_t kMaxRecurrenceWorkPerFeed = 20'000'000;

// Never fails: what cannot be read is skipped. The window is [start, end) in UTC milliseconds;
// an empty window gives nothing without reading the text. Ordered and unique by id; at most
// kMaxEventsPerFeed.
std::vector<CalendarEvent> parse_ics(std::string_view text, int64_t window_start_ms, int64_t window_end_ms);
// The same with another bound on the recurrence work (tests reach it with small feeds).
std::vector<CalendarEvent> parse_ics(std::string_view text, int64_t window_start_ms, int64_t window_end_ms,
                                     int64_t max_recurrence_work);

// Stable order by start, end, title, id (bytes); then only the first event of each id is kept.
std::vector<CalendarEvent> sort_and_dedupe_events(std::vector<CalendarEvent> events);

}  // namespace velto::calendar
