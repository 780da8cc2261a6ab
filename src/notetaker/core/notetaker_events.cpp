/*
 * Turns the notetaker's state records into JSON, sends them as events and writes a meeting's
 * status to the database. Each emit function builds its whole payload through the converters
 * first, so a window gets a complete snapshot and never a difference to merge. The converters keep
 * no state and take no lock, so the caller must pass records that no other thread is changing.
 * Keys come out in the order they are assigned, which makes the order of the assignments part of
 * the output.
 */
#include "notetaker/core/notetaker_events.h"

#include <charconv>

#include "notetaker/store/notes_json.h"
#include "notetaker/store/sqlite_handle.h"

namespace velto::notetaker {
namespace {

// A 32-bit value as the shortest decimal that reads back to it; not finite: null.
ordered_json f32(float f) {
  // The shortest text of a float is far below 32 characters, so the conversion cannot run out of
  // room and its error code is not checked.
  char buf[32];
  auto written = std::to_chars(buf, buf + sizeof buf, f);
  // Going through text avoids the digits that widening would expose: 0.1f cast to double prints as
  // 0.10000000149011612, while "0.1" read back prints as 0.1. Infinity and NaN survive the round
  // trip and become null when the JSON is written out.
  double d = 0;
  std::from_chars(buf, written.ptr, d);
  return d;
}

template <class T>
ordered_json nullable(const std::optional<T>& v) {
  if (!v) return nullptr;
  return *v;
}

}  // namespace

std::string_view recorder_state_name(RecorderState s) { return s == RecorderState::Idle ? "idle" : "recording"; }

std::string_view panel_phase_name(PanelPhase p) {
  switch (p) {
    case PanelPhase::Recording: return "recording";
    case PanelPhase::Saving: return "saving";
    case PanelPhase::Transcribing: return "transcribing";
    case PanelPhase::Summarizing: return "summarizing";
    case PanelPhase::Done: return "done";
    case PanelPhase::Failed: return "failed";
  }
  // Reached only by a value outside the enumerators. With no default label above, compilers can
  // warn when a new phase has no name.
  return "failed";
}

std::string_view summary_step_name(SummaryStep s) {
  switch (s) {
    case SummaryStep::Runs: return "runs";
    case SummaryStep::NeedsKey: return "needs_key";
    case SummaryStep::Off: return "off";
  }
  return "off";
}

std::string_view popup_kind_name(PopupKind k) {
  switch (k) {
    case PopupKind::Reminder: return "reminder";
    case PopupKind::Detected: return "detected";
    case PopupKind::Started: return "started";
  }
  return "reminder";
}

ordered_json to_json(const ProcessingInfo& info) {
  ordered_json j;
  j["meeting_id"] = info.meeting_id;
  j["title"] = info.title;
  j["progress"] = f32(info.progress);
  return j;
}

ordered_json to_json(const NotetakerStatus& s) {
  ordered_json j;
  j["state"] = recorder_state_name(s.state);
  j["meeting_id"] = nullable(s.meeting_id);
  j["title"] = nullable(s.title);
  j["elapsed_ms"] = s.elapsed_ms;
  j["mic_level"] = f32(s.mic_level);
  j["system_level"] = f32(s.system_level);
  // Set to an array before the loop, so an empty list is sent as [] and not as null.
  j["processing"] = ordered_json::array();
  for (const auto& p : s.processing) j["processing"].push_back(to_json(p));
  j["auto_stop_at_ms"] = nullable(s.auto_stop_at_ms);
  j["paused"] = s.paused;
  return j;
}

ordered_json to_json(const PanelState& p) {
  ordered_json j;
  j["meeting_id"] = p.meeting_id;
  j["title"] = p.title;
  j["phase"] = panel_phase_name(p.phase);
  j["progress"] = f32(p.progress);
  j["summary"] = summary_step_name(p.summary);
  j["error"] = nullable(p.error);
  return j;
}

ordered_json to_json(const LiveState& live) {
  ordered_json j;
  // Both branches need one type, hence the explicit JSON null.
  j["panel"] = live.panel ? to_json(*live.panel) : ordered_json(nullptr);
  j["segments"] = ordered_json::array();
  for (const auto& s : live.segments) j["segments"].push_back(notes::to_json(s));
  return j;
}

ordered_json to_json(const PopupPayload& p) {
  ordered_json j;
  j["kind"] = popup_kind_name(p.kind);
  j["event"] = p.event ? calendar::to_json(*p.event) : ordered_json(nullptr);
  j["app"] = nullable(p.app);
  j["title"] = nullable(p.title);
  j["dismiss_at_ms"] = nullable(p.dismiss_at_ms);
  return j;
}

void emit_notetaker_status(shell::EventEmitter& events, const NotetakerStatus& status) {
  events.emit_ordered(kStatusEvent, to_json(status));
}

void emit_panel_state(shell::EventEmitter& events, const PanelState& panel) {
  events.emit_ordered(kPanelEvent, to_json(panel));
}

void emit_popup(shell::EventEmitter& events, const PopupPayload& popup) {
  events.emit_ordered(kPopupEvent, to_json(popup));
}

ordered_json calendar_events_json(const std::vector<calendar::CalendarEvent>& events) {
  ordered_json out = ordered_json::array();
  for (const auto& e : events) out.push_back(calendar::to_json(e));
  return out;
}

void emit_calendar_events(shell::EventEmitter& events, const std::vector<calendar::CalendarEvent>& list) {
  events.emit_ordered(kCalendarEvent, calendar_events_json(list));
}

Status set_meeting_status(notes::NotesStore& store, const std::string& meeting_id, notes::MeetingStatus status,
                          const std::optional<std::string>& error) {
  return store.locked([&](sqlite3* db) -> Status {
    auto stmt = notes::Statement::prepare(db, "UPDATE meetings SET status = ?2, error = ?3 WHERE id = ?1");
    if (!stmt) return Error{stmt.error()};
    // Without an error the column is set to NULL, which also clears the text an earlier failure
    // left.
    notes::SqlValue err = error ? notes::SqlValue(*error) : notes::SqlValue(std::monostate{});
    // Values are bound by parameter number, not by their place in the SQL text: the id comes first
    // because it is ?1, although the WHERE clause stands last.
    if (Status s = stmt->bind_all({meeting_id, std::string(notes::meeting_status_name(status)), err}); !s) return s;
    return stmt->run();
  });
}

}  // namespace velto::notetaker
