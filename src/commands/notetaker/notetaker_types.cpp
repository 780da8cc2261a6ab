/*
 * Turns the notetaker's and the notes store's values into JSON and describes their types for the
 * front end. Enumerations are tables of texts looked up by the enumerator's number, and structs
 * are lists of members; each is built on first use and then shared for the rest of the run. The
 * macros near the end give every C++ type its Wire encode and describe, both fed from the same
 * table or record, so the JSON and its description cannot drift apart. Only the settings and the
 * note query are also decoded here, and they pass the JSON on to the readers beside their own
 * types.
 */
#include "commands/notetaker/notetaker_types.h"

#include "commands/bindings/record_wire.h"
#include "notetaker/store/notes_json.h"

namespace velto::commands {
namespace {

using notetaker::NotetakerSettings;

// One unit enumeration: its description and its variant texts in declaration order, the
// enumerators being numbered in that same order.
struct NotetakerEnum {
  // Also the key under which the registry holds the type, so it has to differ from the names of
  // the other types.
  const char* name;
  SourceLocation location;
  std::string documentation;
  // Each pair is the text sent in the JSON, then its documentation. The position is the meaning: a
  // row inserted or moved without the same change to the enumerators alters the text of every
  // value after it.
  std::vector<std::pair<std::string, std::string>> variants;
};

// The builder holds the table by reference, which is sound because the tables passed in are static
// and live until the program ends.
TypeExpr describe_notetaker_enum(TypeRegistry& reg, const NotetakerEnum& e) {
  return reg.ensure(e.name, [&e](TypeRegistry&) {
    return unit_enum_type(e.name, e.location, e.documentation, e.variants);
  });
}

// Sends the text at the enumerator's position. A value outside the table gets the last text
// instead of reading past the end; a negative one becomes a very large index and ends the same
// way. With four sort orders, 2 gives "longest" and 7 gives "title". The table must not be empty,
// since the last entry is taken without a check.
template <class E>
ojson encode_notetaker_enum(const NotetakerEnum& e, E value) {
  const auto index = static_cast<size_t>(value);
  return index < e.variants.size() ? ojson(e.variants[index].first) : ojson(e.variants.back().first);
}

// The position counts from 0, so the default, the right edge, is 3. As the last row it is also
// what a value outside the table would be sent as.
const NotetakerEnum& widget_position_enum() {
  static const NotetakerEnum e{"WidgetPosition", {"src/notetaker/windows", 55, 54}, "",
                               {{"bottom", ""}, {"top", ""}, {"left", ""}, {"right", doc_text({"Default: the right edge."})}}};
  return e;
}
// The first three name a language; the last one names none and defers to the dictation model, so
// readers must not treat every text here as a language.
const NotetakerEnum& meeting_language_enum() {
  static const NotetakerEnum e{
      "MeetingLanguage",
      {"src/notetaker/mod", 88, 54},
      doc_text({"The team's meeting languages. English and French use Parakeet v3 (it",
                "handles both), Hinglish uses the Velto Hinglish models, `Dictation` keeps",
                "whatever model is selected for dictation."}),
      {{"english", ""}, {"french", ""}, {"hinglish", ""}, {"dictation", ""}}};
  return e;
}
// Serves calendar::FeedOutcome::Kind, which goes by another name in the description. The texts
// tell the pages what to say, so renaming one breaks their wording. "http_error" is the sixth row
// and must stay enumerator 5; it is the one state that comes with a status other than 0.
const NotetakerEnum& feed_state_enum() {
  static const NotetakerEnum e{
      "CalendarFeedState",
      {"src/notetaker/calendar", 14, 8},
      doc_text({"What the last fetch of a stored calendar link gave."}),
      {{"read", doc_text({"A calendar: `events` of its meetings in the next two days."})},
       {"unreachable", doc_text({"No connection to its server: refused, or no route to it."})},
       {"not_found", doc_text({"No name server knows the link's host."})},
       {"timed_out", doc_text({"No whole answer within the time allowed."})},
       {"tls", doc_text({"The secure connection failed (a certificate, the protocol)."})},
       {"http_error", doc_text({"The server answered with an error `status` (404, ...)."})},
       {"too_large", doc_text({"The answer is larger than a feed may be (5 MB)."})},
       {"not_a_calendar", doc_text({"A server answered with something that is no calendar."})},
       {"failed", doc_text({"Broken some other way: a cut connection, too many redirects..."})},
       {"not_a_link", doc_text({"The stored text is no calendar link; it is never fetched."})},
       {"not_read_yet", doc_text({"Not fetched yet in this run."})}}};
  return e;
}
// A pause has no text of its own here: the status reports it in its separate `paused` field.
const NotetakerEnum& recorder_state_enum() {
  static const NotetakerEnum e{"RecorderState", {"src/notetaker/mod", 120, 48}, "", {{"idle", ""}, {"recording", ""}}};
  return e;
}
// The kind decides which of the payload's other fields mean anything, as their documentation in
// the popup record says.
const NotetakerEnum& popup_kind_enum() {
  static const NotetakerEnum e{"PopupKind",
                               {"src/notetaker/mod", 202, 54},
                               doc_text({"Why the popup is up."}),
                               {{"reminder", doc_text({"A calendar meeting is about to start."})},
                                {"detected", doc_text({"A call was noticed (a meeting app is using the microphone)."})},
                                {"started", doc_text({"Recording started on its own (calendar auto-start or a detected call)."})}}};
  return e;
}
// The rows follow a call in time up to "done". "failed" comes last and so doubles as the text for
// a value outside the table.
const NotetakerEnum& panel_phase_enum() {
  static const NotetakerEnum e{"PanelPhase",
                               {"src/notetaker/mod", 158, 54},
                               doc_text({"Where the side panel's call is: recording, then the steps after Stop."}),
                               {{"recording", ""},
                                {"saving", ""},
                                {"transcribing", ""},
                                {"summarizing", ""},
                                {"done", ""},
                                {"failed", ""}}};
  return e;
}
// Keeps a missing provider apart from a summary switched off, so the panel can say which of the
// two is the reason.
const NotetakerEnum& summary_step_enum() {
  static const NotetakerEnum e{"SummaryStep",
                               {"src/notetaker/mod", 170, 54},
                               doc_text({"Whether a summary will be written after this call."}),
                               {{"runs", doc_text({"An AI provider is set up and auto-summary is on."})},
                                {"needs_key", doc_text({"No AI provider / key yet."})},
                                {"off", doc_text({"A provider is set up but auto-summary is off."})}}};
  return e;
}
// The texts match those the store's notes carry, such as "processing".
const NotetakerEnum& meeting_status_enum() {
  static const NotetakerEnum e{"MeetingStatus",
                               {"src/notetaker/store", 22, 48},
                               "",
                               {{"recording", ""}, {"processing", ""}, {"ready", ""}, {"failed", ""}}};
  return e;
}
// These texts travel both ways: rows carry them out, and a note query names one as its `source`
// filter. The store's decoder reads them, not this table, so a new source has to be made known in
// both places.
const NotetakerEnum& note_source_enum() {
  static const NotetakerEnum e{"NoteSource",
                               {"src/notetaker/store", 90, 54},
                               doc_text({"Where a note came from."}),
                               {{"velto", doc_text({"Recorded by Velto."})},
                                {"wispr", doc_text({"Copied from Wispr Flow."})},
                                {"file", doc_text({"Imported from an exported file (Granola, Otter, a .vtt...)."})}}};
  return e;
}
// Used only to send and describe a sort order. notes::decode_note_query reads it back, so the
// texts here have to be ones it accepts.
const NotetakerEnum& note_sort_enum() {
  static const NotetakerEnum e{"NoteSort",
                               {"src/notetaker/store", 118, 63},
                               "",
                               {{"newest", ""}, {"oldest", ""}, {"longest", ""}, {"title", ""}}};
  return e;
}

// The order of the members is the order of the keys in the JSON. This record writes and describes
// the settings but does not read them: a new setting also has to be handled by
// notetaker_settings_from_json, or it would be sent out and never taken back.
const Record<NotetakerSettings>& notetaker_settings_record() {
  using S = NotetakerSettings;
  static const Record<S> r(
      "NotetakerSettings", {"src/notetaker/mod", 49, 48},
      doc_text({"Settings that belong to the notetaker only. Kept in their own file",
                "(`<app data>/notetaker/settings.json`) so Nodra's settings stay untouched."}),
      {member("calendar_urls", &S::calendar_urls,
              doc_text({"Secret iCal addresses (Google \"Secret address in iCal format\",",
                        "Outlook \"Publish calendar\" ICS link)."})),
       member("popup_enabled", &S::popup_enabled, doc_text({"Show the popup before calendar meetings."})),
       member("popup_lead_seconds", &S::popup_lead_seconds,
              doc_text({"How long before the meeting the popup appears."})),
       member("auto_start", &S::auto_start, doc_text({"Start recording on its own when a calendar meeting begins."})),
       member("widget_position", &S::widget_position),
       member("widget_offset", &S::widget_offset,
              doc_text({"Where along that edge the floating bar sits: 0 = start, 0.5 = centre, 1 = end."})),
       member("keep_audio", &S::keep_audio, doc_text({"Keep the two WAV files after transcription (off: deleted)."})),
       member("consent_acknowledged", &S::consent_acknowledged,
              doc_text({"The user has seen and accepted the recording-consent notice."})),
       member("auto_summary", &S::auto_summary,
              doc_text({"Write a summary automatically after each call when an AI provider is set up."})),
       member("meeting_language", &S::meeting_language,
              doc_text({"Language the calls are in; picks the speech model used for meetings."})),
       member("pause_music", &S::pause_music, doc_text({"Pause Spotify / Apple Music while recording, resume after."})),
       member("menu_bar_meeting", &S::menu_bar_meeting,
              doc_text({"Show the current / next meeting next to the menu bar icon (macOS)."})),
       member("show_live_panel", &S::show_live_panel,
              doc_text({"Open the side panel with the live transcript when a recording starts."})),
       member("auto_stop", &S::auto_stop, doc_text({"Stop on its own when the call is over (see `autostop`)."})),
       member("detect_calls", &S::detect_calls,
              doc_text({"Notice calls that start without a calendar event (another app using",
                        "the microphone, see `detect`) and offer to take notes."}))});
  return r;
}

// Both times are absolute, so a page can compare them with its clock directly. An event without a
// meeting link has null as its `join_url`, not an empty text.
const Record<calendar::CalendarEvent>& calendar_event_record() {
  using E = calendar::CalendarEvent;
  static const Record<E> r(
      "CalendarEvent", {"src/notetaker/calendar", 46, 62}, "",
      {member("id", &E::id,
              doc_text({"Stable per occurrence: `{UID}_{original occurrence start, RFC3339 UTC}`.",
                        "A moved (RECURRENCE-ID) occurrence keeps the id of the slot it replaced."})),
       member("title", &E::title, doc_text({"SUMMARY, trimmed, \"(No title)\" if missing."})),
       member("start_ms", &E::start_ms, doc_text({"UTC epoch millis."})),
       member("end_ms", &E::end_ms, doc_text({"UTC epoch millis (DTEND or DTSTART+DURATION; default +30 min)."})),
       member("all_day", &E::all_day),
       member("join_url", &E::join_url, doc_text({"First video-meeting link found (see `find_join_url`)."})),
       member("attendees", &E::attendees, doc_text({"Display names (CN) or emails, organizer first, deduped, max 20."})),
       member("declined", &E::declined, doc_text({"True if the calendar owner's PARTSTAT is DECLINED (see module docs)."}))});
  return r;
}

// One row for each stored link, whether or not it was ever fetched. `events` and `status` are
// numbers in every state: a 404 gives 0 events and status 404, a calendar that was read gives its
// count and status 0.
const Record<calendar::CalendarLinkState>& calendar_link_state_record() {
  using L = calendar::CalendarLinkState;
  static const Record<L> r(
      "CalendarLinkState", {"src/notetaker/calendar", 40, 8}, "",
      {member("url", &L::url, doc_text({"The link as stored in `calendar_urls`."})), member("state", &L::state),
       member("reason", &L::reason,
              doc_text({"The HTTP client's own words for a failure, for a detail only; the",
                        "pages word `state` themselves."})),
       member("events", &L::events),
       member("status", &L::status, doc_text({"The HTTP status of an `http_error`; 0 otherwise."}))});
  return r;
}

// The progress is a fraction, so 0.5 is half done; a page has to multiply by 100 to show a
// percentage.
const Record<notetaker::ProcessingInfo>& processing_info_record() {
  using P = notetaker::ProcessingInfo;
  static const Record<P> r("ProcessingInfo", {"src/notetaker/mod", 127, 48}, "",
                           {member("meeting_id", &P::meeting_id), member("title", &P::title),
                            member("progress", &P::progress, doc_text({"0..1"}))});
  return r;
}

// A complete snapshot, so a page can draw the recorder from a single answer. `state` says "idle"
// or "recording", and `paused` refines the second; a page that looks at `state` alone would show a
// paused call as running.
const Record<notetaker::NotetakerStatus>& notetaker_status_record() {
  using S = notetaker::NotetakerStatus;
  static const Record<S> r(
      "NotetakerStatus", {"src/notetaker/mod", 135, 48}, "",
      {member("state", &S::state), member("meeting_id", &S::meeting_id), member("title", &S::title),
       member("elapsed_ms", &S::elapsed_ms), member("mic_level", &S::mic_level),
       member("system_level", &S::system_level), member("processing", &S::processing),
       member("auto_stop_at_ms", &S::auto_stop_at_ms,
              doc_text({"Set while the \"call ended?\" countdown runs: when it will stop (ms)."})),
       member("paused", &S::paused, doc_text({"Recording is paused (Resume continues the same note)."}))});
  return r;
}

// One shape for the three kinds of popup; a field that belongs to another kind is left without a
// value.
const Record<notetaker::PopupPayload>& popup_payload_record() {
  using P = notetaker::PopupPayload;
  static const Record<P> r(
      "PopupPayload", {"src/notetaker/mod", 214, 48}, doc_text({"What the popup shows."}),
      {member("kind", &P::kind),
       member("event", &P::event,
              doc_text({"Reminder: the meeting. Detected: the calendar meeting going on now, if any",
                        "(the note is named after it)."})),
       member("app", &P::app, doc_text({"Detected: the app the call is in (\"Zoom\", \"Google Meet\")."})),
       member("title", &P::title, doc_text({"Started: the new note's title."})),
       member("dismiss_at_ms", &P::dismiss_at_ms,
              doc_text({"When the popup goes away on its own (ms), if it does."}))});
  return r;
}

// Sent as an event and also nested in the live state, so a change to these members reaches both.
const Record<notetaker::PanelState>& panel_state_record() {
  using P = notetaker::PanelState;
  static const Record<P> r("PanelState", {"src/notetaker/mod", 182, 48},
                           doc_text({"What the side panel shows (event `notetaker-panel`)."}),
                           {member("meeting_id", &P::meeting_id), member("title", &P::title),
                            member("phase", &P::phase),
                            member("progress", &P::progress, doc_text({"0..1 while transcribing the rest of the call."})),
                            member("summary", &P::summary), member("error", &P::error)});
  return r;
}

// The two members are filled independently. Before any call the answer is a null panel with no
// segments, and after the shown note is deleted the panel remains while the segments are empty.
const Record<notetaker::LiveState>& live_state_record() {
  using L = notetaker::LiveState;
  static const Record<L> r("LiveState", {"src/notetaker/mod", 195, 48},
                           doc_text({"The side panel's state plus the transcript so far, for a panel that opens",
                                     "mid-call."}),
                           {member("panel", &L::panel), member("segments", &L::segments)});
  return r;
}

// The times are offsets within the recording, such as 600 to 900, and not epoch times like a
// note's `started_at`.
const Record<notes::TranscriptSegment>& transcript_segment_record() {
  using T = notes::TranscriptSegment;
  static const Record<T> r("TranscriptSegment", {"src/notetaker/store", 52, 48},
                           doc_text({"One line of the transcript. `speaker` is \"me\" (the microphone) or \"them\"",
                                     "(the system's sound output)."}),
                           {member("speaker", &T::speaker), member("start_ms", &T::start_ms),
                            member("end_ms", &T::end_ms), member("text", &T::text)});
  return r;
}

// The short form of a note: `has_summary` only says that there is a summary, and the text itself
// is left to the detail record, which keeps lists small.
const Record<notes::MeetingSummary>& meeting_summary_record() {
  using M = notes::MeetingSummary;
  static const Record<M> r("MeetingSummary", {"src/notetaker/store", 60, 48}, "",
                           {member("id", &M::id), member("title", &M::title), member("started_at", &M::started_at),
                            member("duration_ms", &M::duration_ms), member("status", &M::status),
                            member("has_summary", &M::has_summary), member("attendees", &M::attendees)});
  return r;
}

// The full note, with its summary and the whole transcript. `folder_id` is null for a note filed
// in no folder, also after its folder was deleted.
const Record<notes::MeetingDetail>& meeting_detail_record() {
  using M = notes::MeetingDetail;
  static const Record<M> r(
      "MeetingDetail", {"src/notetaker/store", 71, 48}, "",
      {member("id", &M::id), member("title", &M::title), member("started_at", &M::started_at),
       member("duration_ms", &M::duration_ms), member("status", &M::status), member("error", &M::error),
       member("notice", &M::notice,
              doc_text({"Shown above the transcript, e.g. \"Only your microphone was recorded\"."})),
       member("join_url", &M::join_url), member("attendees", &M::attendees), member("summary", &M::summary),
       member("segments", &M::segments), member("folder_id", &M::folder_id), member("source", &M::source)});
  return r;
}

// The order of these ten members is a contract: a query may arrive as an array, and the decoder at
// the end names its entries by position. Adding, removing or moving a member here means changing
// the list of names and the count there too.
const Record<notes::NoteQuery>& note_query_record() {
  using Q = notes::NoteQuery;
  static const Record<Q> r(
      "NoteQuery", {"src/notetaker/store", 129, 57},
      doc_text({"What the notes list asks for. Every filter is optional."}),
      {member("search", &Q::search, doc_text({"Words to find in the title, people, summary or transcript."})),
       member("folder", &Q::folder), member("person", &Q::person, doc_text({"A key from `people()`."})),
       member("has_summary", &Q::has_summary), member("source", &Q::source),
       member("date_from", &Q::date_from,
              doc_text({"Start time bounds, ms since epoch (`from` inclusive, `to` exclusive)."})),
       member("date_to", &Q::date_to), member("sort", &Q::sort), member("limit", &Q::limit),
       member("offset", &Q::offset)});
  return r;
}

// Carries what the short form has, plus the folder, the source and the snippet. The snippet is
// null when the title already holds the searched word, and its markers are control characters,
// which a page has to replace before showing the text.
const Record<notes::NoteRow>& note_row_record() {
  using N = notes::NoteRow;
  static const Record<N> r(
      "NoteRow", {"src/notetaker/store", 147, 48}, doc_text({"One row of the notes list."}),
      {member("id", &N::id), member("title", &N::title), member("started_at", &N::started_at),
       member("duration_ms", &N::duration_ms), member("status", &N::status), member("has_summary", &N::has_summary),
       member("attendees", &N::attendees), member("folder_id", &N::folder_id), member("source", &N::source),
       member("snippet", &N::snippet,
              doc_text({"When a search matched the body rather than the title: the words around",
                        "the match, with each hit wrapped in U+0002 ... U+0003."}))});
  return r;
}

// A page of two rows out of five matches has a `total` of 5, which tells the reader whether there
// is more to load.
const Record<notes::NotePage>& note_page_record() {
  using P = notes::NotePage;
  static const Record<P> r("NotePage", {"src/notetaker/store", 163, 48}, "",
                           {member("rows", &P::rows),
                            member("total", &P::total, doc_text({"Matches for the whole query, not just this page."}))});
  return r;
}

// `count` is the number of notes filed in the folder; a new folder starts at 0.
const Record<notes::Folder>& folder_record() {
  using F = notes::Folder;
  static const Record<F> r("Folder", {"src/notetaker/store", 170, 48}, "",
                           {member("id", &F::id), member("name", &F::name), member("count", &F::count)});
  return r;
}

// The total takes in notes that are in no folder, so it can be larger than the folders' counts
// together: five notes with one filed give 5 against 1.
const Record<notes::FolderList>& folder_list_record() {
  using F = notes::FolderList;
  static const Record<F> r("FolderList", {"src/notetaker/store", 177, 48}, "",
                           {member("total", &F::total, doc_text({"Every note, for \"All notes\"."})),
                            member("folders", &F::folders)});
  return r;
}

// `key` is what goes back as the `person` filter of a query, and `name` is for display; the two
// must not be swapped.
const Record<notes::Person>& person_record() {
  using P = notes::Person;
  static const Record<P> r("Person", {"src/notetaker/store", 185, 48},
                           doc_text({"Someone who was in at least one note, for the person filter."}),
                           {member("key", &P::key), member("name", &P::name), member("count", &P::count)});
  return r;
}

}  // namespace

// Writes both Wire functions of one enumeration. The table is given as a function and called
// inside each of them, so it is built when first needed and not while the program loads, where the
// order between source files is not fixed.
#define VELTO_NOTETAKER_ENUM_WIRE(T, table)                                                        \
  ojson Wire<T>::encode(const T& value) { return encode_notetaker_enum(table(), value); }          \
  TypeExpr Wire<T>::describe(TypeRegistry& reg) { return describe_notetaker_enum(reg, table()); }
// Type and table are paired by hand. The encoder accepts any enumeration, so a wrong table here
// would still compile and send the wrong texts; check the pair when adding a line.
VELTO_NOTETAKER_ENUM_WIRE(notetaker::WidgetPosition, widget_position_enum)
VELTO_NOTETAKER_ENUM_WIRE(notetaker::MeetingLanguage, meeting_language_enum)
VELTO_NOTETAKER_ENUM_WIRE(notetaker::RecorderState, recorder_state_enum)
VELTO_NOTETAKER_ENUM_WIRE(notetaker::PopupKind, popup_kind_enum)
VELTO_NOTETAKER_ENUM_WIRE(notetaker::PanelPhase, panel_phase_enum)
VELTO_NOTETAKER_ENUM_WIRE(notetaker::SummaryStep, summary_step_enum)
VELTO_NOTETAKER_ENUM_WIRE(notes::MeetingStatus, meeting_status_enum)
VELTO_NOTETAKER_ENUM_WIRE(notes::NoteSource, note_source_enum)
VELTO_NOTETAKER_ENUM_WIRE(notes::NoteSort, note_sort_enum)
VELTO_NOTETAKER_ENUM_WIRE(calendar::FeedOutcome::Kind, feed_state_enum)
#undef VELTO_NOTETAKER_ENUM_WIRE

#define VELTO_NOTETAKER_RECORD_WIRE(T, record)                                          \
  ojson Wire<T>::encode(const T& value) { return record().encode(value); }              \
  TypeExpr Wire<T>::describe(TypeRegistry& reg) { return record().describe(reg); }
VELTO_NOTETAKER_RECORD_WIRE(calendar::CalendarEvent, calendar_event_record)
VELTO_NOTETAKER_RECORD_WIRE(calendar::CalendarLinkState, calendar_link_state_record)
VELTO_NOTETAKER_RECORD_WIRE(notetaker::ProcessingInfo, processing_info_record)
VELTO_NOTETAKER_RECORD_WIRE(notetaker::NotetakerStatus, notetaker_status_record)
VELTO_NOTETAKER_RECORD_WIRE(notetaker::PopupPayload, popup_payload_record)
VELTO_NOTETAKER_RECORD_WIRE(notetaker::PanelState, panel_state_record)
VELTO_NOTETAKER_RECORD_WIRE(notetaker::LiveState, live_state_record)
VELTO_NOTETAKER_RECORD_WIRE(notes::TranscriptSegment, transcript_segment_record)
VELTO_NOTETAKER_RECORD_WIRE(notes::MeetingSummary, meeting_summary_record)
VELTO_NOTETAKER_RECORD_WIRE(notes::MeetingDetail, meeting_detail_record)
VELTO_NOTETAKER_RECORD_WIRE(notes::NoteRow, note_row_record)
VELTO_NOTETAKER_RECORD_WIRE(notes::NotePage, note_page_record)
VELTO_NOTETAKER_RECORD_WIRE(notes::Folder, folder_record)
VELTO_NOTETAKER_RECORD_WIRE(notes::FolderList, folder_list_record)
VELTO_NOTETAKER_RECORD_WIRE(notes::Person, person_record)
VELTO_NOTETAKER_RECORD_WIRE(notetaker::NotetakerSettings, notetaker_settings_record)
VELTO_NOTETAKER_RECORD_WIRE(notes::NoteQuery, note_query_record)
#undef VELTO_NOTETAKER_RECORD_WIRE

Result<notetaker::NotetakerSettings> Wire<notetaker::NotetakerSettings>::decode(const nlohmann::json& v) {
  // Anything but an object is refused here with an error that names the struct, so the reader
  // behind it can count on having keys to look up.
  if (!v.is_object()) return make_error(invalid_type(v, "struct NotetakerSettings"));
  // The rules for the single fields apply there: a missing key takes its default, an unknown one
  // is ignored and an unknown widget position is an error.
  return notetaker::notetaker_settings_from_json(v);
}

// Accepts a query as an object or as an array of its ten values, and leaves the checks on the
// values to the store in both cases, so the two forms follow the same rules.
Result<notes::NoteQuery> Wire<notes::NoteQuery>::decode(const nlohmann::json& v) {
  // The array form follows the described field order, which the front end's types share; the
  // store reads objects by key, so the array is handed over as one.
  if (v.is_array() && v.size() == 10) {
    // Starts as an empty object and receives all ten keys, those with null included; the store's
    // decoder takes a null filter as not set.
    nlohmann::json by_key = nlohmann::json::object();
    // Has to list the same names in the same order as the query record above; two names swapped
    // here would silently put one filter's value into another.
    static const char* const kDescribedOrder[] = {"search",  "folder",  "person", "has_summary", "source",
                                                  "date_from", "date_to", "sort", "limit",       "offset"};
    // With [null, null, null, true, null, 5, null, "newest", 10, 0], entry 3 becomes `has_summary`
    // true, entry 5 `date_from` 5, entry 7 the sort, and the last two limit 10 and offset 0.
    for (size_t i = 0; i < 10; ++i) by_key[kDescribedOrder[i]] = v[i];
    return notes::decode_note_query(by_key);
  }
  // Objects come here, and so does everything else, including an array of the wrong length. The
  // store's decoder words the refusal: nine entries give a message that mentions the ten expected.
  return notes::decode_note_query(v);
}

}  // namespace velto::commands
