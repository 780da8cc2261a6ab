#include "notetaker/core/scheduler.h"

#include <algorithm>

#include <fmt/format.h>

#include "logging/log.h"
#include "utils/utf8.h"

namespace velto::notetaker {
namespace {

bool counts(const calendar::CalendarEvent& e) { return !e.all_day && !e.declined; }

// Unicode's White_Space property.
bool is_title_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

int64_t whole_minutes_at_least_one(int64_t ms) { return std::max<int64_t>(ms / 60'000, 1); }

// True when the tick went on to an automatic start (and so ends).
bool remind_or_start(Notetaker& n, const NotetakerSettings& settings, const calendar::CalendarEvent& e, bool busy,
                     int64_t now, int64_t lead_ms) {
  if (settings.popup_enabled) {
    if (busy) return false;
    if (e.start_ms - lead_ms <= now && now <= e.start_ms + kReminderLateMs && n.mark_reminded(e.id))
      n.show_popup(PopupPayload{PopupKind::Reminder, e, std::nullopt, std::nullopt, std::nullopt});
    if (!settings.auto_start) return false;
  } else if (busy || !settings.auto_start) {
    return false;
  }
  if (!(e.start_ms <= now && now < e.start_ms + kAutoStartWindowMs)) return false;
  if (!n.mark_auto_started(e.id)) return false;
  // Without consent the meeting is passed over for the rest of this run.
  if (!settings.consent_acknowledged) return false;
  if (auto started = n.start_recording(std::nullopt, e); started)
    n.show_started_popup();
  else
    log::warn(kNotetakerTarget, "Notetaker auto-start failed: {}", started.error());
  return true;
}

}  // namespace

std::string shorten_meeting_title(std::string_view title) {
  std::u32string chars = utf8_decode_lossy(title);
  size_t from = 0, to = chars.size();
  while (from < to && is_title_space(chars[from])) ++from;
  while (to > from && is_title_space(chars[to - 1])) --to;
  chars = chars.substr(from, to - from);
  if (chars.size() <= 22) return utf8_encode(chars);
  return utf8_encode(std::u32string_view(chars).substr(0, 21)) + "\u2026";
}

std::optional<std::string> menu_bar_text(const std::vector<calendar::CalendarEvent>& events, int64_t now) {
  for (const auto& e : events)
    if (counts(e) && e.start_ms <= now && now < e.end_ms)
      return fmt::format("{} \u00b7 {}m left", shorten_meeting_title(e.title), whole_minutes_at_least_one(e.end_ms - now));
  for (const auto& e : events)
    if (counts(e) && now < e.start_ms && e.start_ms - now <= kMenuBarLookAheadMs)
      return fmt::format("{} in {}m", shorten_meeting_title(e.title), whole_minutes_at_least_one(e.start_ms - now));
  return std::nullopt;
}

std::optional<calendar::CalendarEvent> calendar_event_now(const std::vector<calendar::CalendarEvent>& events,
                                                          int64_t now) {
  const calendar::CalendarEvent* best = nullptr;
  int64_t best_distance = 0;
  for (const auto& e : events) {
    if (!counts(e) || !(e.start_ms - kEventNowMarginMs <= now && now < e.end_ms)) continue;
    const int64_t distance = e.start_ms > now ? e.start_ms - now : now - e.start_ms;
    if (!best || distance < best_distance) {
      best = &e;
      best_distance = distance;
    }
  }
  return best ? std::optional<calendar::CalendarEvent>(*best) : std::nullopt;
}

void scheduler_tick(Notetaker& n) {
  const NotetakerSettings settings = n.settings();
  // A: the meeting beside the tray icon.
  n.windows().set_tray_title(settings.menu_bar_meeting ? menu_bar_text(n.upcoming_events(), wall_ms(n.wall()))
                                                       : std::nullopt);

  // B: the calendars, once more than five minutes have passed since the last fetch. The fetch
  // runs beside the tick (a feed can take seconds); the tick goes on with the events it has.
  if (!settings.calendar_urls.empty()) {
    const auto refreshed = n.calendar_refreshed_at();
    if (!refreshed || n.clock().now() - *refreshed > kCalendarRefreshAfter) (void)n.refresh_calendar_soon();
  }

  // C: reminders and automatic starts.
  const int64_t now = wall_ms(n.wall());
  const bool busy = n.recording().has_value() || n.dictation_recording();
  const int64_t lead_ms = 1000 * static_cast<int64_t>(std::clamp<uint32_t>(settings.popup_lead_seconds, 15, 600));
  for (const auto& e : n.calendar_events()) {
    if (!counts(e)) continue;
    // An automatic start ends the tick: the next events wait, and no reminder expires now.
    if (remind_or_start(n, settings, e, busy, now, lead_ms)) return;
  }

  // D: a reminder goes two minutes into its meeting.
  if (n.expire_reminder(now)) n.windows().hide_popup();
}

void run_scheduler(Notetaker& n, std::stop_token stop) {
  while (!stop.stop_requested()) {
    scheduler_tick(n);
    if (!n.wait_for_next_tick(kSchedulerPeriod, stop)) return;
  }
}

}  // namespace velto::notetaker
