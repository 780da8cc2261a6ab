/*
 * Pins down the exact JSON text of the notetaker's status, panel, live and popup records, the
 * event names they are emitted under, and how a meeting's status is stored. The first test turns
 * records into ordered JSON and compares the dumped text, so a renamed, missing or moved key fails
 * it. The second sends records through the emitters into a recording emitter and reads back names
 * and texts in sending order. The third works on a real SQLite store in a temporary directory and
 * reads the row back with its own SQL.
 */
#include "notetaker/core/notetaker_events.h"

#include <gtest/gtest.h>

#include <cmath>

#include "notetaker/store/sqlite_handle.h"
#include "support/temp_dir.h"

namespace velto::notetaker {
namespace {

TEST(NotetakerEvents, RecordsAreWrittenWithEveryKeyInOrder) {
  NotetakerStatus recording;
  recording.state = RecorderState::Recording;
  recording.meeting_id = "20260305-140709-0001";
  recording.title = "Weekly \"sync\"";
  recording.elapsed_ms = 61'250;
  // As a double, 0.1f is 0.10000000149011612; the expected text is 0.1, so the conversion has to
  // keep the short form of the float.
  recording.mic_level = 0.1f;
  // JSON has no literal for NaN, so the record must still parse when a level is not a number.
  recording.system_level = std::nanf("");
  recording.processing = {{"20260304-090000-abcd", "Yesterday", 0.25f}};
  // Too large for 32 bits; the expected text holds all thirteen digits, without an exponent.
  recording.auto_stop_at_ms = 1'772'719'700'000;
  recording.paused = true;

  calendar::CalendarEvent event{"uid_2026-03-05T14:00:00Z", "Standup", 1000, 2000, false, "https://meet.google.com/x",
                                {"Ann", "Bob"}, false};
  struct Case {
    const char* what;
    ordered_json json;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"idle status", to_json(NotetakerStatus{}),
       R"({"state":"idle","meeting_id":null,"title":null,"elapsed_ms":0,"mic_level":0.0,"system_level":0.0,)"
       R"("processing":[],"auto_stop_at_ms":null,"paused":false})"},
      {"recording status; a level that is not a number is null", to_json(recording),
       R"({"state":"recording","meeting_id":"20260305-140709-0001","title":"Weekly \"sync\"","elapsed_ms":61250,)"
       R"("mic_level":0.1,"system_level":null,"processing":[{"meeting_id":"20260304-090000-abcd","title":"Yesterday",)"
       R"("progress":0.25}],"auto_stop_at_ms":1772719700000,"paused":true})"},
      {"panel without an error",
       to_json(PanelState{"m1", "Call", PanelPhase::Transcribing, 0.5f, SummaryStep::NeedsKey, std::nullopt}),
       R"({"meeting_id":"m1","title":"Call","phase":"transcribing","progress":0.5,"summary":"needs_key","error":null})"},
      {"failed panel", to_json(PanelState{"m1", "Call", PanelPhase::Failed, 0.0f, SummaryStep::Off, "disk full"}),
       R"({"meeting_id":"m1","title":"Call","phase":"failed","progress":0.0,"summary":"off","error":"disk full"})"},
      {"live state without a panel", to_json(LiveState{}), R"({"panel":null,"segments":[]})"},
      {"live state with the transcript so far",
       to_json(LiveState{PanelState{"m1", "Call", PanelPhase::Recording, 0.0f, SummaryStep::Runs, std::nullopt},
                         {{"them", 1200, 3400, "Hello"}}}),
       R"({"panel":{"meeting_id":"m1","title":"Call","phase":"recording","progress":0.0,"summary":"runs","error":null},)"
       R"("segments":[{"speaker":"them","start_ms":1200,"end_ms":3400,"text":"Hello"}]})"},
      {"reminder popup", to_json(PopupPayload{PopupKind::Reminder, event, std::nullopt, std::nullopt, 5000}),
       R"({"kind":"reminder","event":{"id":"uid_2026-03-05T14:00:00Z","title":"Standup","start_ms":1000,"end_ms":2000,)"
       R"("all_day":false,"join_url":"https://meet.google.com/x","attendees":["Ann","Bob"],"declined":false},)"
       R"("app":null,"title":null,"dismiss_at_ms":5000})"},
      {"detected popup", to_json(PopupPayload{PopupKind::Detected, std::nullopt, "Zoom", std::nullopt, std::nullopt}),
       R"({"kind":"detected","event":null,"app":"Zoom","title":null,"dismiss_at_ms":null})"},
  };
  // The dumped strings are compared, not the parsed values, because equal values in another key
  // order must fail too. EXPECT lets the remaining cases run after a mismatch, and the label tells
  // which one broke.
  for (const auto& c : cases) EXPECT_EQ(c.json.dump(), c.text) << c.what;
}

TEST(NotetakerEvents, EmittersSendTheTextInOrder) {
  shell::RecordingEmitter events;
  emit_notetaker_status(events, NotetakerStatus{});
  emit_panel_state(events, PanelState{"m1", "Call", PanelPhase::Saving, 0.0f, SummaryStep::Off, std::nullopt});
  emit_popup(events, PopupPayload{PopupKind::Started, std::nullopt, std::nullopt, "Call", 42});
  auto all = events.events();
  // Stops the test here on a wrong count, since the lines below index the list.
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].name, "notetaker-status");
  // Only the first 17 characters, up to the quote that opens the second key; the table test above
  // covers the whole idle record.
  EXPECT_EQ(all[0].text.substr(0, 17), R"({"state":"idle",")");
  EXPECT_EQ(all[1].name, "notetaker-panel");
  EXPECT_EQ(all[1].text,
            R"({"meeting_id":"m1","title":"Call","phase":"saving","progress":0.0,"summary":"off","error":null})");
  EXPECT_EQ(all[2].name, "notetaker-popup");
  EXPECT_EQ(all[2].text, R"({"kind":"started","event":null,"app":null,"title":"Call","dismiss_at_ms":42})");
}

TEST(NotetakerEvents, MeetingStatusUpdates) {
  testing_support::TempDir dir;
  auto store = notes::open_notes_store(dir.path() / "notetaker" / "notes.db");
  ASSERT_TRUE(store.ok()) << store.error();
  ASSERT_TRUE(store.value()
                  ->locked([](sqlite3* db) {
                    // Inserted with plain SQL, so the row exists without relying on the function
                    // under test.
                    return notes::exec_batch(db,
                                             "INSERT INTO meetings (id, title, started_at, status) VALUES "
                                             "('m1', 'Call', 1, 'recording')");
                  })
                  .ok());
  // Joins status and error into one string, with a null error shown as NULL. A cleared error
  // therefore reads "processing|NULL", while an empty one would read "processing|".
  auto row = [&] {
    return store.value()->locked([](sqlite3* db) {
      auto stmt = notes::Statement::prepare(db, "SELECT status, error FROM meetings WHERE id = 'm1'");
      EXPECT_TRUE(stmt.ok());
      // True means the query found the row; the columns may only be read after that.
      EXPECT_TRUE(stmt->step().value());
      return stmt->column_text(0) + "|" + stmt->column_optional_text(1).value_or("NULL");
    });
  };
  ASSERT_TRUE(set_meeting_status(*store.value(), "m1", notes::MeetingStatus::Failed, "it broke").ok());
  EXPECT_EQ(row(), "failed|it broke");
  // Runs after the failed status on purpose: the row still holds "it broke", so the check proves
  // that the error is overwritten with null and not just left alone.
  ASSERT_TRUE(set_meeting_status(*store.value(), "m1", notes::MeetingStatus::Processing, std::nullopt).ok());
  EXPECT_EQ(row(), "processing|NULL") << "a new status clears the old error";
  // No meeting has this id. An update that matches no row still counts as success, so callers
  // can't use the result to learn whether the meeting exists.
  EXPECT_TRUE(set_meeting_status(*store.value(), "nobody", notes::MeetingStatus::Ready, std::nullopt).ok());
}

}  // namespace
}  // namespace velto::notetaker
