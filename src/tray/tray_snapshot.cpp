/*
 * Reads the settings, models, notetaker and history through the callbacks of TraySources and
 * reduces them to plain values that can be compared and turned into a menu. Times go from
 * milliseconds to a local date and then to a day count, so labels compare calendar days, not
 * elapsed hours. Most sources may be unset and then leave their part at its default. `settings` is
 * called unchecked, and so is `now_ms` once there is a notetaker, so these must be set.
 */
#include "tray/tray_snapshot.h"

#include <fmt/format.h>

#include <algorithm>

#include "utils/utf8.h"

namespace velto::tray {
namespace {

// At 9:00 AM this reaches to 9:00 PM of the next day, barring a clock change.
constexpr int64_t kHorizonMs = 36LL * 60 * 60 * 1000;
constexpr size_t kMaxMeetings = 4;
constexpr size_t kMaxNotes = 8;
constexpr size_t kPreviewLimit = 32;

// The zero-width space U+200B lies just outside the range ending at U+200A, so it counts as text.
bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t days_from_civil(int y, unsigned m, unsigned d) {
  // January and February count to the year before, which puts the leap day at the end of the
  // counted year. 1970-01-01 becomes year 1969 with era 4, yoe 369, doy 306 and doe 135080; 4 *
  // 146097 + 135080 - 719468 is 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = unsigned(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + int64_t(doe) - 719468;
}

std::string day_word(int64_t start_day, int64_t today) {
  switch (start_day - today) {
    case -1:
      return "Yesterday";
    case 0:
      return "Today";
    case 1:
      return "Tomorrow";
  }
  // Starts with Thursday because day 0, 1970-01-01, was one.
  static const char* const weekdays[] = {"Thursday", "Friday",   "Saturday", "Sunday",
                                         "Monday",   "Tuesday",  "Wednesday"};
  // The second modulo brings negative days into range: day -1 gives index 6, Wednesday.
  return weekdays[((start_day % 7) + 7) % 7];
}

// For example, -1500 ms becomes second -2, where plain division would give -1.
std::optional<history::LocalDateTime> local_of_ms(int64_t ms, const history::LocalZone& zone) {
  // Floor division keeps times before the epoch on the right second.
  const int64_t seconds = ms / 1000 - (ms % 1000 < 0 ? 1 : 0);
  return zone.to_local(seconds);
}

}  // namespace

std::string truncate_label(const std::string& text, size_t limit) {
  std::u32string joined;
  bool pending_space = false;
  for (char32_t c : utf8_decode_lossy(text)) {
    if (is_unicode_space(c)) {
      // A space is only noted here and written before the next visible character, so leading and
      // trailing ones never reach the result.
      pending_space = !joined.empty();
      continue;
    }
    if (pending_space) joined.push_back(U' ');
    pending_space = false;
    joined.push_back(c);
  }
  if (joined.size() <= limit) return utf8_encode(joined);
  // The cut can end on a space, which is dropped: "A note" with a limit of 2 gives "A…".
  std::u32string cut = joined.substr(0, limit);
  while (!cut.empty() && is_unicode_space(cut.back())) cut.pop_back();
  cut.push_back(U'\u2026');
  return utf8_encode(cut);
}

std::string format_clock_time(const history::LocalDateTime& t) {
  // Hours 0 and 12 both read 12, and 13 reads 1.
  const unsigned hour12 = t.hour % 12 == 0 ? 12 : t.hour % 12;
  return fmt::format("{}:{:02} {}", hour12, t.minute, t.hour < 12 ? "AM" : "PM");
}

std::string meeting_label(int64_t start_ms, int64_t end_ms, const history::LocalDate& today,
                          const history::LocalZone& zone) {
  // Start and end are converted separately, so a failure of one leaves the other's time in the
  // label.
  const auto start = local_of_ms(start_ms, zone);
  const auto end = local_of_ms(end_ms, zone);
  const int64_t today_days = days_from_civil(today.year, today.month, today.day);
  const std::string day = start ? day_word(days_from_civil(start->year, start->month, start->day), today_days) : "Today";
  return fmt::format("{}  {} - {}", day, start ? format_clock_time(*start) : "", end ? format_clock_time(*end) : "");
}

bool is_blank_text(const std::string& text) {
  for (char32_t c : utf8_decode_lossy(text))
    if (!is_unicode_space(c)) return false;
  // An empty text counts as blank too.
  return true;
}

// The reference points into `entry` and is valid only as long as that entry lives unchanged.
const std::string& last_transcript_text(const history::HistoryEntry& entry) {
  if (entry.post_processed_text && !is_blank_text(*entry.post_processed_text)) return *entry.post_processed_text;
  return entry.transcription_text;
}

TraySnapshot build_tray_state(const TraySources& sources, TrayIconState state) {
  const settings::AppSettings s = sources.settings();
  const bool dark = sources.main_window_is_light_theme && sources.main_window_is_light_theme();
  const bool warning = sources.secure_input_warning && sources.secure_input_warning();

  TrayMenuState menu;
  menu.selected_model = s.selected_model;
  menu.language = s.app_language;
  menu.update_checks_enabled = s.update_checks_enabled;
  menu.show_secure_input_warning = warning;
  menu.model_loaded = sources.model_loaded && sources.model_loaded();
  if (sources.held_shortcuts) menu.held_shortcuts = sources.held_shortcuts();

  if (sources.available_models) {
    for (const auto& m : sources.available_models())
      if (m.downloaded) menu.models.push_back({m.id, m.name});
    // Models with equal names keep the order of their source. Names compare by bytes, so capitals
    // sort before small letters.
    std::stable_sort(menu.models.begin(), menu.models.end(),
                     [](const TrayModelEntry& a, const TrayModelEntry& b) { return a.name < b.name; });
  }

  if (sources.notetaker) {
    const int64_t now = sources.now_ms();
    const history::LocalZone zone = sources.zone ? sources.zone() : history::LocalZone::system();
    // Stands in for today if the current time cannot be converted.
    history::LocalDate today{1970, 1, 1};
    if (auto local = local_of_ms(now, zone)) today = {local->year, local->month, local->day};
    for (const auto& e : sources.notetaker->upcoming_events()) {
      // Counts accepted meetings, so skipped events do not use up a place.
      if (menu.meetings.size() == kMaxMeetings) break;
      // A meeting already under way has a start in the past and passes the horizon check.
      if (e.all_day || e.declined || e.start_ms >= now + kHorizonMs) continue;
      menu.meetings.push_back({e.id, e.title, meeting_label(e.start_ms, e.end_ms, today, zone)});
    }
    // If the listing fails, the notes stay empty and the rest of the snapshot is still built.
    if (auto notes = sources.notetaker->list_meetings(); notes.ok()) {
      const auto& list = notes.value();
      menu.notes.assign(list.begin(), list.begin() + std::ptrdiff_t(std::min(list.size(), kMaxNotes)));
    }
    menu.notetaker_recording = sources.notetaker->recording();
  }

  // On an error or an empty history the preview stays unset, which makes build_tray_menu disable
  // the copy and paste items.
  if (sources.latest_entry) {
    auto latest = sources.latest_entry();
    if (latest.ok() && latest.value())
      menu.last_transcript_preview = truncate_label(last_transcript_text(*latest.value()), kPreviewLimit);
  }
  menu.busy = state != TrayIconState::Idle;

  std::string base;
  // The warning picture is for the idle state; while recording or transcribing, the activity
  // picture wins.
  if (state == TrayIconState::Idle && (warning || !menu.held_shortcuts.empty())) {
    base = "tray_idle_warning";
  } else {
    base = state == TrayIconState::Recording      ? "tray_recording"
           : state == TrayIconState::Transcribing ? "tray_transcribing"
                                                  : "tray_idle";
  }
  // `menu` is moved from here, so `base`, which depends on its held shortcuts, has to be chosen
  // before. Recording under a light theme gives "resources/tray_recording_dark.png".
  return TraySnapshot{std::move(menu), "resources/" + base + (dark ? "_dark.png" : ".png")};
}

}  // namespace velto::tray
