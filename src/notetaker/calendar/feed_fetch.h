#pragma once
// Fetching the user's calendar subscriptions and merging their occurrences in a time window.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "notetaker/calendar/calendar_event.h"

namespace velto::calendar {

struct FeedClientOptions {
  std::chrono::milliseconds timeout{15'000};  // whole request, body included
  size_t max_bytes = 5'242'880;               // per feed body
  long max_redirects = 10;
};

// Fetches every feed at once; a failing feed is logged (with its host only) and contributes
// nothing. Never fails; blocks until every feed has finished.
std::vector<CalendarEvent> fetch_calendar_events(const std::vector<std::string>& urls, int64_t window_start_ms,
                                                 int64_t window_end_ms, const FeedClientOptions& options = {});

// One feed; nothing when it failed (already logged).
std::optional<std::vector<CalendarEvent>> fetch_calendar_feed(const std::string& url, int64_t window_start_ms,
                                                              int64_t window_end_ms, const FeedClientOptions& options);

// A subscription link as typed → the URL to fetch: trimmed, webcal(s):// read as https://.
// Nothing when it is not an http(s) link.
std::optional<std::string> normalize_feed_url(std::string_view typed);

// "404 Not Found"; a code without a standard phrase gives "<unknown status code>".
std::string http_status_text(long code);

}  // namespace velto::calendar
