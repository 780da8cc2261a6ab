// The notetaker's and the notes library's types as the contract describes them, and encoders
// that write exactly the described keys, in order, the same JSON the notetaker itself sends.
#include "commands/notetaker/notetaker_types.h"

#include <gtest/gtest.h>

#include <cmath>

#include "commands/bindings/description.h"
#include "commands/table/command_table.h"
#include "notetaker/store/notes_json.h"

namespace velto::commands {
namespace {

// Joins a record's fields into one string in declaration order, so a single comparison catches a
// renamed, retyped, added, dropped or moved field. The separator goes in only once something has
// been written: Folder gives "id: string, name: string, count: u32", and a record without fields
// gives an empty string.
std::string field_list(const TypeDefinition& def) {
  std::string out;
  for (const auto& f : def.fields) out += (out.empty() ? "" : ", ") + f.name + ": " + f.type.notation();
  return out;
}

// Keeps declaration order, and vector equality is order-sensitive, so swapping two variants fails
// the comparison just as renaming one does.
std::vector<std::string> variant_names(const TypeDefinition& def) {
  std::vector<std::string> out;
  for (const auto& v : def.variants) out.push_back(v.name);
  return out;
}

// Looks the types up in the bindings built from the whole command list instead of describing them
// itself, so a type must have got there through that list to be found.
TEST(NotetakerTypes, RecordsAsTheContractDescribesThem) {
  struct Case {
    std::string name, location, fields;
  };
  // Names, locations and field lists are compared as exact text. A deliberate change to a
  // described type therefore has to be made here too.
  const std::vector<Case> cases = {
      {"NotetakerSettings", "src/notetaker/mod:49:48",
       "calendar_urls: list<string>, popup_enabled: bool, popup_lead_seconds: u32, auto_start: bool, widget_position: "
       "WidgetPosition, widget_offset: f64, keep_audio: bool, consent_acknowledged: bool, auto_summary: bool, "
       "meeting_language: MeetingLanguage, pause_music: bool, menu_bar_meeting: bool, show_live_panel: bool, "
       "auto_stop: bool, detect_calls: bool"},
      {"CalendarEvent", "src/notetaker/calendar:46:62",
       "id: string, title: string, start_ms: i64, end_ms: i64, all_day: bool, join_url: nullable<string>, attendees: "
       "list<string>, declined: bool"},
      {"Folder", "src/notetaker/store:170:48", "id: string, name: string, count: u32"},
      {"TranscriptSegment", "src/notetaker/store:52:48", "speaker: string, start_ms: i64, end_ms: i64, text: string"},
      {"NotetakerStatus", "src/notetaker/mod:135:48",
       "state: RecorderState, meeting_id: nullable<string>, title: nullable<string>, elapsed_ms: i64, mic_level: f32, "
       "system_level: f32, processing: list<ProcessingInfo>, auto_stop_at_ms: nullable<i64>, paused: bool"},
      {"ProcessingInfo", "src/notetaker/mod:127:48", "meeting_id: string, title: string, progress: f32"},
      {"MeetingSummary", "src/notetaker/store:60:48",
       "id: string, title: string, started_at: i64, duration_ms: i64, status: MeetingStatus, has_summary: bool, "
       "attendees: list<string>"},
      {"MeetingDetail", "src/notetaker/store:71:48",
       "id: string, title: string, started_at: i64, duration_ms: i64, status: MeetingStatus, error: nullable<string>, "
       "notice: nullable<string>, join_url: nullable<string>, attendees: list<string>, summary: nullable<string>, "
       "segments: list<TranscriptSegment>, folder_id: nullable<string>, source: NoteSource"},
      {"PopupPayload", "src/notetaker/mod:214:48",
       "kind: PopupKind, event: nullable<CalendarEvent>, app: nullable<string>, title: nullable<string>, "
       "dismiss_at_ms: nullable<i64>"},
      {"PanelState", "src/notetaker/mod:182:48",
       "meeting_id: string, title: string, phase: PanelPhase, progress: f32, summary: SummaryStep, error: "
       "nullable<string>"},
      {"LiveState", "src/notetaker/mod:195:48", "panel: nullable<PanelState>, segments: list<TranscriptSegment>"},
      {"NoteQuery", "src/notetaker/store:129:57",
       "search: nullable<string>, folder: nullable<string>, person: nullable<string>, has_summary: nullable<bool>, "
       "source: nullable<NoteSource>, date_from: nullable<i64>, date_to: nullable<i64>, sort: NoteSort, limit: u32, "
       "offset: u32"},
      {"NoteRow", "src/notetaker/store:147:48",
       "id: string, title: string, started_at: i64, duration_ms: i64, status: MeetingStatus, has_summary: bool, "
       "attendees: list<string>, folder_id: nullable<string>, source: NoteSource, snippet: nullable<string>"},
      {"NotePage", "src/notetaker/store:163:48", "rows: list<NoteRow>, total: u32"},
      {"Person", "src/notetaker/store:185:48", "key: string, name: string, count: u32"},
      {"FolderList", "src/notetaker/store:177:48", "total: u32, folders: list<Folder>"},
  };
  auto d = build_bindings(*build_command_list().value());
  for (const auto& c : cases) {
    const TypeDefinition* def = d.types.find(c.name);
    // Stops the test at an absent type, because the lines below dereference def. The later checks
    // are EXPECTs, so one run reports each mismatch it meets.
    ASSERT_NE(def, nullptr) << c.name;
    EXPECT_EQ(def->body, TypeDefinition::Body::Record) << c.name;
    EXPECT_EQ(def->location.text(), c.location) << c.name;
    EXPECT_EQ(field_list(*def), c.fields) << c.name;
    // Nullable and optional are separate properties: a nullable field is still expected as a key,
    // with null for no value, and none of these records may have a field marked optional.
    for (const auto& f : def->fields) EXPECT_FALSE(f.optional) << c.name << "." << f.name;
  }
  // Index 2 is person, after search and folder. The leading space belongs to the expected text.
  // The lookup needs no null check because NoteQuery is among the cases above, whose ASSERT has
  // already passed.
  EXPECT_EQ(d.types.find("NoteQuery")->fields[2].documentation, " A key from `people()`.");

  struct EnumCase {
    std::string name, location;
    std::vector<std::string> variants;
  };
  for (const auto& c : std::vector<EnumCase>{
           {"WidgetPosition", "src/notetaker/windows:55:54", {"bottom", "top", "left", "right"}},
           {"MeetingLanguage", "src/notetaker/mod:88:54", {"english", "french", "hinglish", "dictation"}},
           {"RecorderState", "src/notetaker/mod:120:48", {"idle", "recording"}},
           {"PopupKind", "src/notetaker/mod:202:54", {"reminder", "detected", "started"}},
           {"PanelPhase", "src/notetaker/mod:158:54", {"recording", "saving", "transcribing", "summarizing", "done", "failed"}},
           {"SummaryStep", "src/notetaker/mod:170:54", {"runs", "needs_key", "off"}},
           {"MeetingStatus", "src/notetaker/store:22:48", {"recording", "processing", "ready", "failed"}},
           {"NoteSource", "src/notetaker/store:90:54", {"velto", "wispr", "file"}},
           {"NoteSort", "src/notetaker/store:118:63", {"newest", "oldest", "longest", "title"}},
       }) {
    // Same pattern as for the records, with the body kind telling an enumeration from a record
    // that happens to share the name.
    const TypeDefinition* def = d.types.find(c.name);
    ASSERT_NE(def, nullptr) << c.name;
    EXPECT_EQ(def->body, TypeDefinition::Body::Enum) << c.name;
    EXPECT_EQ(def->location.text(), c.location) << c.name;
    EXPECT_EQ(variant_names(*def), c.variants) << c.name;
  }
  // The settings' enumerations enter at their fields, before the settings' finished record.
  const auto& order = d.types.order();
  // Gives a name's position in the registry's order. An absent name gives order.size(), which is
  // not less than any position, so it fails when it stands on the left of the checks below.
  auto at = [&](const std::string& n) { return std::find(order.begin(), order.end(), n) - order.begin(); };
  // widget_position is declared before meeting_language in the settings, so their enumerations are
  // expected in that same order.
  EXPECT_LT(at("WidgetPosition"), at("MeetingLanguage"));
  EXPECT_LT(at("MeetingLanguage"), at("NotetakerSettings"));
  EXPECT_LT(at("NoteSort"), at("NoteQuery"));
  EXPECT_LT(at("NoteQuery"), at("NoteRow"));
  // NotePage holds a list of NoteRow, so the row type has to be placed before the page that refers
  // to it.
  EXPECT_LT(at("NoteRow"), at("NotePage"));
}

// Reads the keys in the order they were written, which works because ojson keeps insertion order.
// A plain nlohmann::json would return them sorted by name and hide an encoder that writes them out
// of order.
std::vector<std::string> keys(const ojson& o) {
  std::vector<std::string> out;
  for (auto it = o.begin(); it != o.end(); ++it) out.push_back(it.key());
  return out;
}

// Each encoder writes the described keys in order, and the same text as the notetaker's own
// JSON for its events and the MCP tools, so a page sees one form whichever way a record came.
TEST(NotetakerTypes, EncodersWriteTheDescribedKeysAsTheNotetakerDoes) {
  // Positional initialisation, so the values follow the struct's member order. The empty join_url
  // makes both encoders show how they write an absent value.
  calendar::CalendarEvent event{"uid_2026", "Sync", 1, 2, false, std::nullopt, {"Ana"}, true};
  notes::TranscriptSegment segment{"me", 10, 20, "hi"};
  notes::MeetingDetail detail;
  detail.id = "m";
  detail.status = notes::MeetingStatus::Ready;
  detail.summary = "";
  detail.segments = {segment};
  detail.source = notes::NoteSource::File;
  notes::NoteRow row;
  row.id = "r";
  row.status = notes::MeetingStatus::Processing;
  // Control characters surround the hit, so both sides must escape them alike. A hex escape takes
  // in every hex digit that follows: it ends here because 'h' is not one, whereas a word starting
  // with 'b' would be swallowed into it.
  row.snippet = "a \x02hit\x03";
  row.source = notes::NoteSource::Wispr;
  // The total differs from the single row held, so an encoder that wrote the row count in its
  // place would be noticed.
  notes::NotePage page{{row}, 7};
  notes::FolderList folders{3, {notes::Folder{"f1", "Work", 2}}};
  notetaker::NotetakerStatus status;
  status.state = notetaker::RecorderState::Recording;
  status.meeting_id = "m";
  // JSON has no NaN, so this level exercises the encoder's handling of a float that cannot be
  // written as a number.
  status.mic_level = NAN;
  // 0.5 and the panel's 0.25 are exact in binary, so they print short. A value such as 0.1f would
  // show its rounding digits once widened to double.
  status.processing = {notetaker::ProcessingInfo{"p", "Old", 0.5f}};
  notetaker::PanelState panel{"m", "Call", notetaker::PanelPhase::Summarizing, 0.25f, notetaker::SummaryStep::Off,
                              std::string("boom")};
  notetaker::LiveState live{panel, {segment}};
  notetaker::PopupPayload popup{notetaker::PopupKind::Detected, event, std::string("Zoom"), std::nullopt, 5};
  notetaker::NotetakerSettings settings;
  settings.widget_position = notetaker::WidgetPosition::Left;
  settings.meeting_language = notetaker::MeetingLanguage::Hinglish;
  settings.calendar_urls = {"https://a.test/x.ics"};
  notes::MeetingSummary summary{"s", "T", 1, 2, notes::MeetingStatus::Failed, true, {"Bo"}};
  notes::Person person{"bo", "Bo", 4};

  // Separate from the bindings' registry. The describe calls fill it while the table is being
  // built, so the lookups in the loop must come after.
  TypeRegistry reg;
  struct Case {
    TypeExpr type;
    ojson ours;
    ojson theirs;
  };
  const std::vector<Case> cases = {
      {Wire<calendar::CalendarEvent>::describe(reg), Wire<calendar::CalendarEvent>::encode(event),
       calendar::to_json(event)},
      {Wire<notes::TranscriptSegment>::describe(reg), Wire<notes::TranscriptSegment>::encode(segment),
       notes::to_json(segment)},
      {Wire<notes::MeetingDetail>::describe(reg), Wire<notes::MeetingDetail>::encode(detail), notes::to_json(detail)},
      {Wire<notes::MeetingSummary>::describe(reg), Wire<notes::MeetingSummary>::encode(summary),
       notes::to_json(summary)},
      {Wire<notes::NoteRow>::describe(reg), Wire<notes::NoteRow>::encode(row), notes::to_json(row)},
      {Wire<notes::NotePage>::describe(reg), Wire<notes::NotePage>::encode(page), notes::to_json(page)},
      {Wire<notes::FolderList>::describe(reg), Wire<notes::FolderList>::encode(folders), notes::to_json(folders)},
      {Wire<notes::Folder>::describe(reg), Wire<notes::Folder>::encode(folders.folders[0]),
       notes::to_json(folders.folders[0])},
      {Wire<notes::Person>::describe(reg), Wire<notes::Person>::encode(person), notes::to_json(person)},
      {Wire<notetaker::NotetakerStatus>::describe(reg), Wire<notetaker::NotetakerStatus>::encode(status),
       notetaker::to_json(status)},
      {Wire<notetaker::ProcessingInfo>::describe(reg), Wire<notetaker::ProcessingInfo>::encode(status.processing[0]),
       notetaker::to_json(status.processing[0])},
      {Wire<notetaker::PanelState>::describe(reg), Wire<notetaker::PanelState>::encode(panel), notetaker::to_json(panel)},
      {Wire<notetaker::LiveState>::describe(reg), Wire<notetaker::LiveState>::encode(live), notetaker::to_json(live)},
      {Wire<notetaker::PopupPayload>::describe(reg), Wire<notetaker::PopupPayload>::encode(popup),
       notetaker::to_json(popup)},
      {Wire<notetaker::NotetakerSettings>::describe(reg), Wire<notetaker::NotetakerSettings>::encode(settings),
       notetaker::to_json(settings)},
  };
  for (const auto& c : cases) {
    const TypeDefinition* def = reg.find(c.type.name);
    ASSERT_NE(def, nullptr) << c.type.name;
    std::vector<std::string> described;
    for (const auto& f : def->fields) described.push_back(f.name);
    // Compares top-level keys only; the records nested inside others have table entries of their
    // own.
    EXPECT_EQ(keys(c.ours), described) << c.type.name;
    // Compares text rather than JSON values, since nlohmann treats 1 and 1.0 as equal although
    // they print differently.
    EXPECT_EQ(c.ours.dump(), c.theirs.dump()) << c.type.name;
  }
  // The text comparison cannot settle this, because dump prints a NaN number as null too. Here the
  // stored value itself must be null.
  EXPECT_EQ(Wire<notetaker::NotetakerStatus>::encode(status).at("mic_level"), nullptr);
  // A default query still writes all ten keys, with null for each unset filter, and its limit of 0
  // goes out unchanged.
  EXPECT_EQ(Wire<notes::NoteQuery>::encode(notes::NoteQuery{}).dump(),
            R"({"search":null,"folder":null,"person":null,"has_summary":null,"source":null,"date_from":null,)"
            R"("date_to":null,"sort":"newest","limit":0,"offset":0})");
}

// A query written by the encoder reads back as the same query, in either accepted form.
TEST(NotetakerTypes, NoteQueriesRoundTrip) {
  notes::NoteQuery q;
  q.search = "rocket";
  q.person = "ana";
  // Set to false, not left empty, because a nullable bool has three states and the round trip must
  // not merge false with null. The folder stays unset, so a null makes the trip as well.
  q.has_summary = false;
  q.source = notes::NoteSource::Wispr;
  q.date_from = -5;
  // Beyond what a double holds exactly: passing through one would turn 9223372036854775807 into
  // 9223372036854775808, so the value has to stay an integer throughout.
  q.date_to = INT64_MAX;
  q.sort = notes::NoteSort::Longest;
  // The top of the u32 range, 4294967295, which does not fit a signed 32-bit integer.
  q.limit = UINT32_MAX;
  q.offset = 3;
  const ojson object = Wire<notes::NoteQuery>::encode(q);
  ojson array = ojson::array();
  // The array form is positional, so it relies on the encoder's key order: search lands at index 0
  // and offset at 9, while the unset folder keeps its place as null.
  for (const auto& [k, v] : object.items()) array.push_back(v);
  for (const ojson& form : {object, array}) {
    // Goes through text into a plain nlohmann::json, which sorts object keys. The object form must
    // therefore be read by name, and only the array form by position.
    auto back = Wire<notes::NoteQuery>::decode(nlohmann::json::parse(form.dump()));
    ASSERT_TRUE(back.ok()) << form.dump() << ": " << back.error();
    // Encoding again compares all ten fields at once, and both forms must come back to the same
    // object text.
    EXPECT_EQ(Wire<notes::NoteQuery>::encode(*back).dump(), object.dump());
  }
}

}  // namespace
}  // namespace velto::commands
