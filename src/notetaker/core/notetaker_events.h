#pragma once
// What the notetaker tells the front end: the status snapshot, the side panel's state, the live
// state and the popup, their JSON forms (compact objects, every key in its fixed order, absent
// values as null, non-finite levels as null) and the four events that carry them; plus the two
// store operations the notetaker's Parts share (a meeting's status, one meeting's detail).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "notetaker/calendar/calendar_event.h"
#include "notetaker/store/notes_store.h"
#include "notetaker/store/notes_types.h"
#include "platform/shell/event_emitter.h"

namespace velto::notetaker {

using ordered_json = nlohmann::ordered_json;

enum class RecorderState { Idle, Recording };

// One meeting being processed after its stop.
struct ProcessingInfo {
  std::string meeting_id;
  std::string title;
  float progress = 0;  // 0..1
  bool operator==(const ProcessingInfo&) const = default;
};

// The snapshot the front end polls ("notetaker_status") and receives ("notetaker-status").
struct NotetakerStatus {
  RecorderState state = RecorderState::Idle;
  std::optional<std::string> meeting_id;
  std::optional<std::string> title;
  int64_t elapsed_ms = 0;
  float mic_level = 0;
  float system_level = 0;
  std::vector<ProcessingInfo> processing;
  std::optional<int64_t> auto_stop_at_ms;  // while the "call ended?" countdown runs
  bool paused = false;
};

enum class PanelPhase { Recording, Saving, Transcribing, Summarizing, Done, Failed };
enum class SummaryStep { Runs, NeedsKey, Off };

// What the side panel shows ("notetaker-panel").
struct PanelState {
  std::string meeting_id;
  std::string title;
  PanelPhase phase = PanelPhase::Recording;
  float progress = 0;
  SummaryStep summary = SummaryStep::NeedsKey;
  std::optional<std::string> error;
  bool operator==(const PanelState&) const = default;
};

// The panel's state and the transcript so far, for a panel that opens mid-call.
struct LiveState {
  std::optional<PanelState> panel;
  std::vector<notes::TranscriptSegment> segments;
};

enum class PopupKind { Reminder, Detected, Started };

// What the popup shows ("notetaker-popup").
struct PopupPayload {
  PopupKind kind = PopupKind::Reminder;
  std::optional<calendar::CalendarEvent> event;
  std::optional<std::string> app;
  std::optional<std::string> title;
  std::optional<int64_t> dismiss_at_ms;
};

std::string_view recorder_state_name(RecorderState s);
std::string_view panel_phase_name(PanelPhase p);
std::string_view summary_step_name(SummaryStep s);
std::string_view popup_kind_name(PopupKind k);

ordered_json to_json(const ProcessingInfo& info);
ordered_json to_json(const NotetakerStatus& status);
ordered_json to_json(const PanelState& panel);
ordered_json to_json(const LiveState& live);
ordered_json to_json(const PopupPayload& popup);

// The event names.
inline constexpr const char* kStatusEvent = "notetaker-status";
inline constexpr const char* kPanelEvent = "notetaker-panel";
inline constexpr const char* kMeetingsChangedEvent = "notetaker-meetings-changed";
inline constexpr const char* kPopupEvent = "notetaker-popup";
inline constexpr const char* kCalendarEvent = "notetaker-calendar";
inline constexpr const char* kSettingsChangedEvent = "notetaker-settings-changed";

// The events as one JSON array of their objects ("[]" when there are none).
ordered_json calendar_events_json(const std::vector<calendar::CalendarEvent>& events);

// Sends the record's JSON to every window; a failed delivery is dropped.
void emit_notetaker_status(shell::EventEmitter& events, const NotetakerStatus& status);
void emit_panel_state(shell::EventEmitter& events, const PanelState& panel);
void emit_popup(shell::EventEmitter& events, const PopupPayload& popup);
void emit_calendar_events(shell::EventEmitter& events, const std::vector<calendar::CalendarEvent>& list);

// "UPDATE meetings SET status = ?2, error = ?3 WHERE id = ?1" under the store's lock; an unknown
// id changes nothing. The error is SQLite's text.
Status set_meeting_status(notes::NotesStore& store, const std::string& meeting_id, notes::MeetingStatus status,
                          const std::optional<std::string>& error);

}  // namespace velto::notetaker
