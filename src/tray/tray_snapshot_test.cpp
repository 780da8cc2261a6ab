/*
 * Pins down the tray snapshot: the label helpers are called directly with tables of inputs, and
 * build_tray_state runs on sources whose answers each test chooses. Sources turns plain fields
 * into the callbacks of TraySources, and FakeNotetaker supplies events, notes and the recording
 * flag. The clock stands at noon on 10 January 2024 and the zone is Berlin, so expected days and
 * times do not depend on the machine. A snapshot holds the state at the moment it was built, so a
 * test that changes a field builds another one to see the effect.
 */
#include "tray/tray_snapshot.h"

#include <gtest/gtest.h>

namespace velto::tray {
namespace {

history::LocalZone berlin() { return history::LocalZone::named("Europe/Berlin").value(); }

// Unix milliseconds of a Berlin wall time in winter (UTC+1).
int64_t berlin_ms(int day, int hour, int minute) {
  // 2024-01-<day> hh:mm local = UTC one hour earlier.
  const int64_t jan1_utc = 1704067200;  // 2024-01-01T00:00:00Z
  // Day and hour are offsets from midnight UTC on 1 January, so hour 0 gives minus one hour and
  // lands at 23:00 UTC of the day before. Day 10 at 12:00 is 1704067200 + 777600 + 39600 =
  // 1704884400 seconds, then times 1000.
  return (jan1_utc + int64_t(day - 1) * 86400 + int64_t(hour - 1) * 3600 + int64_t(minute) * 60) * 1000;
}

// The limit counts characters, not bytes: five "é" with a limit of 4 keep four. The ellipsis comes
// on top of the limit, and text of exactly the limit gets none. A space left at the cut is
// dropped, so "abcd efgh" cut at 5 gives "abcd…" with no gap. Runs of white space, including
// U+00A0 and U+3000, become one space, and those at the ends vanish.
TEST(TraySnapshot, TruncateLabel) {
  const std::string forty(40, 'a');
  struct Case {
    std::string text;
    size_t limit;
    std::string out;
  } cases[] = {
      {"  Weekly \n sync  ", 40, "Weekly sync"},
      {forty + "b", 40, forty + "…"},
      {forty, 40, forty},
      {"abcd efgh", 5, "abcd…"},
      {"abc defgh", 5, "abc d…"},
      {"é\tü\u00a0ß\u3000x", 40, "é ü ß x"},
      {"ééééé", 4, "éééé…"},
      {"", 40, ""},
      {" \n\t ", 40, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(truncate_label(c.text, c.limit), c.out) << c.text;
}

// The cases sit on the edges of the 12-hour clock: hours 0 and 12 both read as 12, and 13 is the
// first hour that needs 12 subtracted. Minutes keep their leading zero, hours have none.
TEST(TraySnapshot, ClockTimes) {
  struct Case {
    unsigned hour, minute;
    const char* text;
  } cases[] = {{9, 5, "9:05 AM"},    {12, 30, "12:30 PM"}, {0, 0, "12:00 AM"},
               {23, 59, "11:59 PM"}, {12, 0, "12:00 PM"},  {13, 7, "1:07 PM"}};
  for (const auto& c : cases)
    EXPECT_EQ(format_clock_time({2024, 1, 1, c.hour, c.minute, 0}), c.text) << c.hour << ":" << c.minute;
}

// The start alone picks the day word, so a meeting from 23:30 yesterday to 00:30 today reads
// "Yesterday". A time that cannot be converted leaves an empty string in its place, and a start of
// that kind falls back to "Today", which is why "Today   - " has three spaces in a row.
TEST(TraySnapshot, MeetingLabelsNameTheCalendarDay) {
  const history::LocalDate today{2024, 1, 10};  // a Wednesday
  struct Case {
    int64_t start, end;
    const char* label;
  } cases[] = {
      {berlin_ms(10, 14, 0), berlin_ms(10, 14, 45), "Today  2:00 PM - 2:45 PM"},
      {berlin_ms(10, 15, 0), berlin_ms(10, 15, 30), "Today  3:00 PM - 3:30 PM"},
      {berlin_ms(11, 9, 5), berlin_ms(11, 10, 0), "Tomorrow  9:05 AM - 10:00 AM"},
      // Within 36 hours but on the day after tomorrow, or running since yesterday.
      {berlin_ms(12, 8, 0), berlin_ms(12, 8, 30), "Friday  8:00 AM - 8:30 AM"},
      {berlin_ms(9, 23, 30), berlin_ms(10, 0, 30), "Yesterday  11:30 PM - 12:30 AM"},
      // Times no calendar can show.
      {INT64_MAX, INT64_MAX, "Today   - "},
      {INT64_MIN, berlin_ms(10, 1, 0), "Today   - 1:00 AM"},
  };
  for (const auto& c : cases) EXPECT_EQ(meeting_label(c.start, c.end, today, berlin()), c.label) << c.label;
}

// Answers from public fields and does no filtering of its own, so whatever is missing from the
// menu was removed by build_tray_state. The actions succeed without doing anything, because
// building a snapshot only reads.
class FakeNotetaker final : public TrayNotetaker {
 public:
  std::vector<TrayCalendarEvent> events;
  // A Result rather than a plain vector, so that a test can make list_meetings fail.
  Result<std::vector<TrayNoteEntry>> notes = std::vector<TrayNoteEntry>{};
  bool is_recording = false;
  std::vector<TrayCalendarEvent> upcoming_events() override { return events; }
  bool recording() override { return is_recording; }
  Result<std::vector<TrayNoteEntry>> list_meetings() override { return notes; }
  Status start_notetaker() override { return {}; }
  Status stop_recording() override { return {}; }
  Result<std::optional<std::string>> join_link(const std::string&) override { return std::optional<std::string>(); }
  Status start_recording_for_event(const std::string&) override { return {}; }
  void open_main_at_meeting(const std::string&) override {}
};

// Holds the values that the callbacks hand out. The defaults describe a quiet application: dark
// window, no warning, no model loaded, no history and no notetaker.
struct Sources {
  settings::AppSettings settings;
  bool light = false, warning = false, loaded = false;
  std::vector<ModelChoice> models;
  Result<std::optional<history::HistoryEntry>> latest = std::optional<history::HistoryEntry>();
  std::shared_ptr<FakeNotetaker> notetaker;
  int64_t now = berlin_ms(10, 12, 0);

  // The callbacks capture this and read the fields when they are called, so the Sources object
  // must outlive the TraySources it returns.
  TraySources get() {
    TraySources s;
    s.settings = [this] { return settings; };
    s.main_window_is_light_theme = [this] { return light; };
    s.secure_input_warning = [this] { return warning; };
    s.model_loaded = [this] { return loaded; };
    s.available_models = [this] { return models; };
    s.latest_entry = [this] { return latest; };
    // Copied now, unlike the fields behind the callbacks: replacing or resetting notetaker takes
    // effect only through another get().
    s.notetaker = notetaker;
    s.now_ms = [this] { return now; };
    s.zone = [] { return berlin(); };
    return s;
  }
};

// Names are compared by character code, so "A" comes before "a". The two models named "a" both
// stay, told apart by their ids, and "m-x" is left out because its flag is false.
TEST(TraySnapshot, DownloadedModelsByName) {
  Sources src;
  src.models = {{"m-b", "b", true}, {"m-a", "a", true}, {"m-A", "A", true}, {"m-x", "x", false}, {"m-a2", "a", true}};
  const TraySnapshot s = build_tray_state(src.get(), TrayIconState::Idle);
  const std::vector<TrayModelEntry> expect = {{"m-A", "A"}, {"m-a", "a"}, {"m-a2", "a"}, {"m-b", "b"}};
  EXPECT_EQ(s.menu.models, expect);
  src.models.clear();
  EXPECT_TRUE(build_tray_state(src.get(), TrayIconState::Idle).menu.models.empty());
}

// Of the eight events, the all-day and the declined one are dropped, and so is the one that starts
// exactly 36 hours from now, while 35 hours still counts. A meeting already under way stays. The
// list ends after four entries in the order the notetaker gave them: "35h" precedes "fifth", and
// "sixth" would qualify but finds no room.
TEST(TraySnapshot, MeetingsWithinTheHorizon) {
  Sources src;
  src.notetaker = std::make_shared<FakeNotetaker>();
  const int64_t now = src.now;
  const int64_t hour = 3600 * 1000;
  src.notetaker->events = {
      {"running", "Started", now - hour, now + hour, false, false},
      {"allday", "Holiday", now + hour, now + 20 * hour, true, false},
      {"declined", "Skip", now + hour, now + 2 * hour, false, true},
      {"soon", "Standup", now + 2 * hour, now + 3 * hour, false, false},
      {"35h", "Later", now + 35 * hour, now + 36 * hour, false, false},
      {"36h", "Too late", now + 36 * hour, now + 37 * hour, false, false},
      {"fifth", "Fifth", now + 3 * hour, now + 4 * hour, false, false},
      {"sixth", "Sixth", now + 4 * hour, now + 5 * hour, false, false},
  };
  const TraySnapshot s = build_tray_state(src.get(), TrayIconState::Idle);
  // Fatal on a mismatch, because the lines below index into the list.
  ASSERT_EQ(s.menu.meetings.size(), 4u);
  EXPECT_EQ(s.menu.meetings[0], (TrayMeetingEntry{"running", "Started", "Today  11:00 AM - 1:00 PM"}));
  EXPECT_EQ(s.menu.meetings[1].id, "soon");
  // Noon plus 35 hours is 23:00 on the 11th, and the end falls on midnight of the 12th.
  EXPECT_EQ(s.menu.meetings[2], (TrayMeetingEntry{"35h", "Later", "Tomorrow  11:00 PM - 12:00 AM"}));
  EXPECT_EQ(s.menu.meetings[3].id, "fifth");
}

// Twelve notes go in and the first eight come out. A failing list and a missing notetaker both
// lead to empty entries instead of a failed snapshot.
TEST(TraySnapshot, NotesRecordingAndTheNotetakersAbsence) {
  Sources src;
  src.notetaker = std::make_shared<FakeNotetaker>();
  std::vector<TrayNoteEntry> notes;
  for (int i = 0; i < 12; ++i) notes.push_back({"n" + std::to_string(i), "Note " + std::to_string(i)});
  src.notetaker->notes = notes;
  src.notetaker->is_recording = true;
  TraySnapshot s = build_tray_state(src.get(), TrayIconState::Idle);
  EXPECT_EQ(s.menu.notes, std::vector<TrayNoteEntry>(notes.begin(), notes.begin() + 8));
  EXPECT_TRUE(s.menu.notetaker_recording);
  src.notetaker->notes = make_error("database is locked");
  EXPECT_TRUE(build_tray_state(src.get(), TrayIconState::Idle).menu.notes.empty());
  // With no notetaker the recording flag must fall back to false, although it was true in the
  // snapshot before.
  src.notetaker.reset();
  s = build_tray_state(src.get(), TrayIconState::Idle);
  EXPECT_TRUE(s.menu.notes.empty());
  EXPECT_TRUE(s.menu.meetings.empty());
  EXPECT_FALSE(s.menu.notetaker_recording);
}

// The processed text wins unless it is absent or blank; then the raw transcript is used. The
// preview is cut at 32 characters, so 33 of them become 32 and an ellipsis.
TEST(TraySnapshot, LastTranscriptPreview) {
  struct Case {
    std::string transcript;
    std::optional<std::string> post_processed;
    std::optional<std::string> preview;
  } cases[] = {
      {"raw words", "Polished words.", "Polished words."},
      {"raw words", std::nullopt, "raw words"},
      {"raw words", "", "raw words"},        // nothing came back from the language model
      {"raw words", " \n ", "raw words"},
      {std::string(33, 'x'), std::nullopt, std::string(32, 'x') + "…"},
  };
  for (const auto& c : cases) {
    Sources src;
    history::HistoryEntry e;
    e.transcription_text = c.transcript;
    e.post_processed_text = c.post_processed;
    src.latest = std::optional<history::HistoryEntry>(e);
    EXPECT_EQ(build_tray_state(src.get(), TrayIconState::Idle).menu.last_transcript_preview, c.preview)
        << c.post_processed.value_or("(none)");
  }
  // No entry and a failed lookup look the same in the menu: there is no preview.
  Sources empty;
  EXPECT_FALSE(build_tray_state(empty.get(), TrayIconState::Idle).menu.last_transcript_preview);
  Sources failing;
  failing.latest = make_error("no such table");
  EXPECT_FALSE(build_tray_state(failing.get(), TrayIconState::Idle).menu.last_transcript_preview);
}

// The warning changes the icon only while idle, since recording and transcribing keep their own
// pictures, but the menu flag follows the warning in every state. A light main window selects the
// "_dark" variant.
TEST(TraySnapshot, IconAndFlags) {
  struct Case {
    TrayIconState state;
    bool warning, light;
    const char* icon;
  } cases[] = {
      {TrayIconState::Idle, false, false, "resources/tray_idle.png"},
      {TrayIconState::Idle, false, true, "resources/tray_idle_dark.png"},
      {TrayIconState::Recording, false, false, "resources/tray_recording.png"},
      {TrayIconState::Recording, true, true, "resources/tray_recording_dark.png"},
      {TrayIconState::Transcribing, true, false, "resources/tray_transcribing.png"},
      {TrayIconState::Transcribing, false, true, "resources/tray_transcribing_dark.png"},
      {TrayIconState::Idle, true, false, "resources/tray_idle_warning.png"},
      {TrayIconState::Idle, true, true, "resources/tray_idle_warning_dark.png"},
  };
  for (const auto& c : cases) {
    Sources src;
    src.warning = c.warning;
    src.light = c.light;
    src.loaded = true;
    // Set to a value the test can tell from the usual one, so that the check below proves the
    // setting was passed on.
    src.settings.update_checks_enabled = false;
    src.settings.app_language = "de";
    src.settings.selected_model = "parakeet";
    const TraySnapshot s = build_tray_state(src.get(), c.state);
    EXPECT_EQ(s.icon_path, c.icon);
    EXPECT_EQ(s.menu.busy, c.state != TrayIconState::Idle) << c.icon;
    EXPECT_EQ(s.menu.show_secure_input_warning, c.warning) << c.icon;
    EXPECT_TRUE(s.menu.model_loaded);
    EXPECT_FALSE(s.menu.update_checks_enabled);
    EXPECT_EQ(s.menu.language, "de");
    EXPECT_EQ(s.menu.selected_model, "parakeet");
  }
  // Without a Secure Input source there is no warning.
  Sources src;
  TraySources none = src.get();
  // An empty std::function throws when called, so the builder has to test this source before using
  // it.
  none.secure_input_warning = nullptr;
  EXPECT_EQ(build_tray_state(none, TrayIconState::Idle).icon_path, "resources/tray_idle.png");
}

}  // namespace
}  // namespace velto::tray
