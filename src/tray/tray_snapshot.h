#pragma once
// Everything the tray shows at one moment: the icon picture and the content of its menu, built
// afresh for every update request from the settings and the managers, and the label rules
// (shortened titles, meeting days and times) the menu uses.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "managers/history/history_entry.h"
#include "managers/history/local_time.h"
#include "settings/app_settings.h"
#include "utils/result.h"

namespace velto::tray {

inline constexpr const char* kLogTarget = "nodra_app_lib::tray";

// The dictation activity the icon shows.
enum class TrayIconState : uint8_t { Idle = 0, Recording = 1, Transcribing = 2 };

struct TrayModelEntry {
  std::string id, name;
  friend bool operator==(const TrayModelEntry&, const TrayModelEntry&) = default;
};
struct TrayMeetingEntry {
  std::string id, title, label;
  friend bool operator==(const TrayMeetingEntry&, const TrayMeetingEntry&) = default;
};
struct TrayNoteEntry {
  std::string id, title;
  friend bool operator==(const TrayNoteEntry&, const TrayNoteEntry&) = default;
};

// What the menu depends on; compared field by field to decide whether it must be rebuilt.
struct TrayMenuState {
  std::string selected_model;
  std::vector<TrayModelEntry> models;  // downloaded models, by name
  std::string language;
  std::vector<TrayMeetingEntry> meetings;  // at most 4
  std::vector<TrayNoteEntry> notes;        // at most 8
  std::optional<std::string> last_transcript_preview;
  bool busy = false;
  bool show_secure_input_warning = false;
  bool model_loaded = false;
  bool update_checks_enabled = true;
  bool notetaker_recording = false;
  // The shortcuts (as their keys read, "Alt+Space") whose combination another program holds.
  std::vector<std::string> held_shortcuts;
  friend bool operator==(const TrayMenuState&, const TrayMenuState&) = default;
};

struct TraySnapshot {
  TrayMenuState menu;
  std::string icon_path;  // "resources/tray_idle.png", …
  friend bool operator==(const TraySnapshot&, const TraySnapshot&) = default;
};

// A calendar event as the notetaker caches it; times in Unix milliseconds.
struct TrayCalendarEvent {
  std::string id, title;
  int64_t start_ms = 0, end_ms = 0;
  bool all_day = false;
  bool declined = false;
};

// What the tray reads of the notetaker and asks it to do. The notetaker implements it; until it
// exists the tray runs without one (no meetings, no notes, the start item).
class TrayNotetaker {
 public:
  virtual ~TrayNotetaker() = default;
  // The cached events that have not ended, in the cache's order.
  virtual std::vector<TrayCalendarEvent> upcoming_events() = 0;
  virtual bool recording() = 0;
  // The notes library's meetings, newest first by start time.
  virtual Result<std::vector<TrayNoteEntry>> list_meetings() = 0;
  // Starts a meeting recording with no title and no calendar event.
  virtual Status start_notetaker() = 0;
  virtual Status stop_recording() = 0;
  // The join link of a cached calendar event (none when it has none), or an error when there is
  // no such event.
  virtual Result<std::optional<std::string>> join_link(const std::string& event_id) = 0;
  // Starts recording the meeting of a calendar event.
  virtual Status start_recording_for_event(const std::string& event_id) = 0;
  // Brings the main window forward and tells its page to open the meeting.
  virtual void open_main_at_meeting(const std::string& meeting_id) = 0;
};

struct ModelChoice {
  std::string id, name;
  bool downloaded = false;
};

// Where a snapshot's parts come from. Each function is called once per snapshot, one after
// another on the requesting thread.
struct TraySources {
  std::function<settings::AppSettings()> settings;
  // The main window shows the light theme (then the dark icon forms are used).
  std::function<bool()> main_window_is_light_theme;
  // Shortcuts are hampered by Secure Input; none: never (Linux has no Secure Input).
  std::function<bool()> secure_input_warning;
  // The shortcuts another program holds, as their keys read; none: never.
  std::function<std::vector<std::string>()> held_shortcuts;
  std::function<bool()> model_loaded;
  std::function<std::vector<ModelChoice>()> available_models;
  std::function<Result<std::optional<history::HistoryEntry>>()> latest_entry;
  std::shared_ptr<TrayNotetaker> notetaker;  // none: no notetaker
  std::function<int64_t()> now_ms;           // Unix milliseconds
  std::function<history::LocalZone()> zone;  // none: the system's
};

TraySnapshot build_tray_state(const TraySources& sources, TrayIconState state);

// Collapses runs of Unicode white space to one space, trims, and shortens to `limit`
// characters (code points) followed by "…", trailing spaces removed before it.
std::string truncate_label(const std::string& text, size_t limit);

// "9:05 AM", "12:30 PM": as the pages write a time in English.
std::string format_clock_time(const history::LocalDateTime& t);

// "Today  3:00 PM - 3:30 PM": the start's calendar day relative to `today` ("Yesterday", "Today",
// "Tomorrow", else the weekday), two spaces, and the start and end times. A time that cannot be
// shown as a date is empty (and an unknown start day counts as today).
std::string meeting_label(int64_t start_ms, int64_t end_ms, const history::LocalDate& today,
                          const history::LocalZone& zone);

// True when the text holds nothing but Unicode white space.
bool is_blank_text(const std::string& text);

// The text copied or pasted for a history entry: the post-processed text unless it is absent
// or blank, else the transcript.
const std::string& last_transcript_text(const history::HistoryEntry& entry);

}  // namespace velto::tray
