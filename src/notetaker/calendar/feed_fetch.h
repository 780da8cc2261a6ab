#pragma once
// Fetching the user's calendar subscriptions and merging their occurrences in a time window.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "notetaker/calendar/calendar_event.h"

namespace velto::calendar {

struct FeedClientOptions {
  std::chrono::milliseconds timeout{15'000};  // whole request, body included
  size_t max_bytes = 5'242'880;               // per feed body
  long max_redirects = 10;
  // The most addresses fetched (the first ones; a warning names how many were left out), and
  // the most fetched at the same time, each on a thread of its own.
  size_t max_feeds = 50;
  size_t max_at_once = 8;
};

// Told of each feed as it finishes, one at a time, in finishing order: the feed's place in the
// list of addresses and its events (none when it failed, was refused or was not fetched).
using FeedFinished = std::function<void(size_t index, const std::optional<std::vector<CalendarEvent>>& events)>;

// Fetches the feeds, `options.max_at_once` at a time; a failing feed is logged (with its host
// only) and contributes nothing. Never fails; blocks until every feed has finished, telling
// `on_feed` of each as it does. A stop request ends the transfers and expansions under way and
// starts no more: what came before it is returned.
std::vector<CalendarEvent> fetch_calendar_events(const std::vector<std::string>& urls, int64_t window_start_ms,
                                                 int64_t window_end_ms, const FeedClientOptions& options = {},
                                                 std::stop_token stop = {}, const FeedFinished& on_feed = {});

// One feed; nothing when it failed (already logged) or a stop was requested.
std::optional<std::vector<CalendarEvent>> fetch_calendar_feed(const std::string& url, int64_t window_start_ms,
                                                              int64_t window_end_ms, const FeedClientOptions& options,
                                                              std::stop_token stop = {});

// A subscription link as typed → the URL to fetch: trimmed, webcal(s):// read as https://.
// Nothing when it is not an http(s) link.
std::optional<std::string> normalize_feed_url(std::string_view typed);

// "404 Not Found"; a code without a standard phrase gives "<unknown status code>".
std::string http_status_text(long code);

}  // namespace velto::calendar
