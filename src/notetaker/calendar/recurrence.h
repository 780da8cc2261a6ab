#pragma once
// Turning one calendar feed into the occurrences that fall into a time window: grouping events
// into series and overrides, expanding recurrence rules, exclusions and moved occurrences.

#include <cstddef>
#include <cstdint>
#include <stop_token>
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

// The longest UID an event may have: every occurrence's id carries it. An event with a longer
// one is skipped (a warning says how many were).
inline constexpr size_t kMaxUidBytes = 1024;

// The most bytes one feed's occurrences may hold together (their ids, titles, links and
// attendees): the first ones in calendar order that fit are kept (a warning says when more were
// there). Some fifteen times what 5,000 ordinary meetings take; it keeps a feed that repeats long
// texts in many occurrences from costing gigabytes.
inline constexpr size_t kMaxEventBytesPerFeed = 8u << 20;

struct FeedLimits {
  int64_t max_recurrence_work = kMaxRecurrenceWorkPerFeed;
  size_t max_event_bytes = kMaxEventBytesPerFeed;
};

// Never fails: what cannot be read is skipped. The window is [start, end) in UTC milliseconds;
// an empty window gives nothing without reading the text. Ordered and unique by id; at most
// kMaxEventsPerFeed. A stop request ends the expansion early, with nothing.
std::vector<CalendarEvent> parse_ics(std::string_view text, int64_t window_start_ms, int64_t window_end_ms,
                                     std::stop_token stop = {});
// The same under other bounds (tests reach them with small feeds).
std::vector<CalendarEvent> parse_ics(std::string_view text, int64_t window_start_ms, int64_t window_end_ms,
                                     const FeedLimits& limits, std::stop_token stop = {});

// Stable order by start, end, title, id (bytes); then only the first event of each id is kept.
std::vector<CalendarEvent> sort_and_dedupe_events(std::vector<CalendarEvent> events);

}  // namespace velto::calendar
