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

// Never fails: what cannot be read is skipped. The window is [start, end) in UTC milliseconds;
// an empty window gives nothing without reading the text. Ordered and unique by id; at most
// kMaxEventsPerFeed.
std::vector<CalendarEvent> parse_ics(std::string_view text, int64_t window_start_ms, int64_t window_end_ms);

// Stable order by start, end, title, id (bytes); then only the first event of each id is kept.
std::vector<CalendarEvent> sort_and_dedupe_events(std::vector<CalendarEvent> events);

}  // namespace velto::calendar
