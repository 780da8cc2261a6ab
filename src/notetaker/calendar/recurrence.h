#pragma once
// Turning one calendar feed into the occurrences that fall into a time window: grouping events
// into series and overrides, expanding recurrence rules, exclusions and moved occurrences.

#include <cstdint>
#include <string_view>
#include <vector>

#include "notetaker/calendar/calendar_event.h"

namespace velto::calendar {

// Never fails: what cannot be read is skipped. The window is [start, end) in UTC milliseconds;
// an empty window gives nothing without reading the text. Ordered and unique by id.
std::vector<CalendarEvent> parse_ics(std::string_view text, int64_t window_start_ms, int64_t window_end_ms);

// Stable order by start, end, title, id (bytes); then only the first event of each id is kept.
std::vector<CalendarEvent> sort_and_dedupe_events(std::vector<CalendarEvent> events);

}  // namespace velto::calendar
