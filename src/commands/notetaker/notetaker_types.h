#pragma once
// The notetaker's and the notes library's records and enumerations on the command boundary:
// each described once, its JSON encoder made from the same declaration, so what the back end
// writes is always the described keys in the described order.

#include "commands/wire.h"
#include "notetaker/calendar/calendar_event.h"
#include "notetaker/calendar/feed_outcomes.h"
#include "notetaker/core/notetaker_events.h"
#include "notetaker/settings/notetaker_settings.h"
#include "notetaker/store/notes_types.h"

namespace velto::commands {

#define VELTO_NOTETAKER_RESULT_WIRE(T)           \
  template <>                                    \
  struct Wire<T> {                               \
    static ojson encode(const T& value);         \
    static TypeExpr describe(TypeRegistry& reg); \
  };
// Enumerations.
VELTO_NOTETAKER_RESULT_WIRE(notetaker::WidgetPosition)
VELTO_NOTETAKER_RESULT_WIRE(notetaker::MeetingLanguage)
VELTO_NOTETAKER_RESULT_WIRE(notetaker::RecorderState)
VELTO_NOTETAKER_RESULT_WIRE(notetaker::PopupKind)
VELTO_NOTETAKER_RESULT_WIRE(notetaker::PanelPhase)
VELTO_NOTETAKER_RESULT_WIRE(notetaker::SummaryStep)
VELTO_NOTETAKER_RESULT_WIRE(notes::MeetingStatus)
VELTO_NOTETAKER_RESULT_WIRE(notes::NoteSource)
VELTO_NOTETAKER_RESULT_WIRE(notes::NoteSort)
VELTO_NOTETAKER_RESULT_WIRE(calendar::FeedOutcome::Kind)
// Records the commands answer.
VELTO_NOTETAKER_RESULT_WIRE(calendar::CalendarEvent)
VELTO_NOTETAKER_RESULT_WIRE(calendar::CalendarLinkState)
VELTO_NOTETAKER_RESULT_WIRE(notetaker::ProcessingInfo)
VELTO_NOTETAKER_RESULT_WIRE(notetaker::NotetakerStatus)
VELTO_NOTETAKER_RESULT_WIRE(notetaker::PopupPayload)
VELTO_NOTETAKER_RESULT_WIRE(notetaker::PanelState)
VELTO_NOTETAKER_RESULT_WIRE(notetaker::LiveState)
VELTO_NOTETAKER_RESULT_WIRE(notes::TranscriptSegment)
VELTO_NOTETAKER_RESULT_WIRE(notes::MeetingSummary)
VELTO_NOTETAKER_RESULT_WIRE(notes::MeetingDetail)
VELTO_NOTETAKER_RESULT_WIRE(notes::NoteRow)
VELTO_NOTETAKER_RESULT_WIRE(notes::NotePage)
VELTO_NOTETAKER_RESULT_WIRE(notes::Folder)
VELTO_NOTETAKER_RESULT_WIRE(notes::FolderList)
VELTO_NOTETAKER_RESULT_WIRE(notes::Person)
#undef VELTO_NOTETAKER_RESULT_WIRE

// The settings travel both ways: a missing key takes its default, an unknown key is ignored,
// a wrong type or an unknown enumeration name is refused.
template <>
struct Wire<notetaker::NotetakerSettings> {
  static Result<notetaker::NotetakerSettings> decode(const nlohmann::json& v);
  static ojson encode(const notetaker::NotetakerSettings& value);
  static TypeExpr describe(TypeRegistry& reg);
};

// The notes list's argument: an object or an array of its ten values (see decode_note_query).
template <>
struct Wire<notes::NoteQuery> {
  static Result<notes::NoteQuery> decode(const nlohmann::json& v);
  static ojson encode(const notes::NoteQuery& value);
  static TypeExpr describe(TypeRegistry& reg);
};

}  // namespace velto::commands
