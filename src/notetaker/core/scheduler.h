#pragma once
// The calendar's side of the notetaker, every 15 s: the meeting beside the tray icon, the
// calendar refresh every five minutes, a reminder popup before each meeting, a recording started
// on its own when a meeting begins (when the user asked for that), and a reminder taken down two
// minutes into its meeting. One tick is one function, so tests drive it on their own clocks.

#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "notetaker/core/notetaker.h"

namespace velto::notetaker {

inline constexpr std::chrono::seconds kSchedulerPeriod{15};
inline constexpr std::chrono::seconds kCalendarRefreshAfter{300};
inline constexpr int64_t kFetchBackMs = 3'600'000;
inline constexpr int64_t kFetchAheadMs = 172'800'000;
inline constexpr int64_t kReminderLateMs = 59'999;
inline constexpr int64_t kAutoStartWindowMs = 300'000;
inline constexpr int64_t kReminderExpiryMs = 120'000;
inline constexpr int64_t kMenuBarLookAheadMs = 3'600'000;
inline constexpr int64_t kEventNowMarginMs = 300'000;
inline constexpr int64_t kStartedPopupMs = 6'000;

// Trimmed; past 22 characters, the first 21 and "…".
std::string shorten_meeting_title(std::string_view title);

// "{title} · {n}m left" for the first meeting going on, else "{title} in {n}m" for the first
// starting within the hour, else none. All-day and declined events are passed over.
std::optional<std::string> menu_bar_text(const std::vector<calendar::CalendarEvent>& events, int64_t now_ms);

// Of the meetings going on at `now_ms` or starting within five minutes, the one whose start is
// nearest to now (the first in order on a tie).
std::optional<calendar::CalendarEvent> calendar_event_now(const std::vector<calendar::CalendarEvent>& events,
                                                          int64_t now_ms);

// One pass: tray text, a refresh started beside it when due (refresh_calendar_soon), reminders
// and automatic starts from the events already fetched, reminder expiry.
void scheduler_tick(Notetaker& notetaker);

// "velto-notetaker-scheduler": a tick at once, then one 15 s after each (at once when a refresh
// a tick started has ended), until `stop`.
void run_scheduler(Notetaker& notetaker, std::stop_token stop);

}  // namespace velto::notetaker
