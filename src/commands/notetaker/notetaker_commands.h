#pragma once
// The notetaker's and the notes library's commands. Each takes the shared Notetaker from managed
// state; the bodies that do more than call one of its operations are declared here so the
// tests can reach them without a dispatcher.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "commands/command_list.h"
#include "notetaker/core/notetaker.h"

namespace velto::commands {

// The recording, calendar, popup, summary and notes commands.
Status register_notetaker_commands(CommandList& list);
Status register_notes_commands(CommandList& list);

// The calendar event going on at `now_ms`: not all-day, not declined, from five minutes before
// its start until its end; of several, the one whose start is nearest to now.
std::optional<calendar::CalendarEvent> calendar_event_now(const std::vector<calendar::CalendarEvent>& events,
                                                          int64_t now_ms);

// Replaces the settings and writes "settings.json" under one lock, so two saves cannot leave
// the file holding the one that lost in memory. A change of calendar addresses makes the next
// scheduler pass fetch the feeds; no address at all empties the cache and tells the pages.
// The write's error text is the error; the new settings stay in effect in memory then. A
// calendar address added that is no calendar link is refused first (InvalidArgument,
// kNotACalendarLink) and nothing changes; one stored before stays.
Status save_notetaker_settings(notetaker::Notetaker& notetaker, notetaker::NotetakerSettings settings);

// Fetches every calendar address for one hour back to two days ahead (a failing feed gives no
// events), replaces the cache, tells the pages and the tray, and answers the events not ended.
std::vector<calendar::CalendarEvent> refresh_notetaker_calendar(notetaker::Notetaker& notetaker);

// The panel's state and the transcript: the live one while recording, else the stored one of
// the meeting the panel shows (empty when it is gone or the store fails).
notetaker::LiveState notetaker_live_state(notetaker::Notetaker& notetaker);

inline constexpr const char* kCalendarEvent = "notetaker-calendar";
inline constexpr const char* kNotACalendarLink =
    "That does not look like a calendar link. It should start with https:// or webcal://.";

}  // namespace velto::commands
