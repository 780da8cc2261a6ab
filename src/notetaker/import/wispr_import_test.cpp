#include "notetaker/import/wispr_import.h"

#include <gtest/gtest.h>

#include "notetaker/store/notes_query.h"
#include "notetaker/store/notes_writes.h"
#include "support/temp_dir.h"

namespace velto::notes_import {
namespace {

using json = nlohmann::json;
using notes::TranscriptSegment;
using testing_support::TempDir;
using testing_support::write_file;

std::string wispr_seg_text(const std::vector<TranscriptSegment>& segs) {
  std::string out;
  for (const auto& s : segs) out += s.speaker + "|" + std::to_string(s.start_ms) + "|" + std::to_string(s.end_ms) + "|" + s.text + "\n";
  return out;
}

std::vector<json> events(const char* ndjson) { return parse_ndjson_objects(ndjson); }

TEST(WisprParsing, Times) {
  const struct {
    const char* text;
    std::optional<int64_t> ms;
  } cases[] = {{"2024-05-01T10:00:00Z", 1714557600000},       {"2024-05-01 10:00:00.5 +02:00", 1714550400500},
               {" 2024-05-01 10:00:00 ", 1714557600000},       {"2024-05-01T12:00:00.123456+02:00", 1714557600123},
               {"2024-05-01 12:00:00+02:00", 1714557600000},   {"2024-05-01 12:00:00 +0200", 1714557600000},
               {"2016-12-31T23:59:60Z", 1483228800000},        {"01/05/2024", std::nullopt},
               {"2024-05-01T10:00:00", std::nullopt},          {"2024-02-30 10:00:00", std::nullopt},
               {"2024-05-01 10:00:00+0200", std::nullopt},     {"2024-05-01 10:00:00Zx", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(parse_wispr_time(c.text), c.ms) << c.text;
}

TEST(WisprParsing, SpeakerNamesKeepTheFirstCandidate) {
  SpeakerNames names;
  merge_speaker_names(names, json::parse(R"({"a":{"user":"  ","llm":{"name":"Bea"}},"b":{"dom":"Dom","user":"Usr"},)"
                                         R"("7":{"mic":"Seven"},"c":"flat","d":{"llm":{"name":5}}})"));
  merge_speaker_names(names, json::parse(R"({"a":{"user":"Later"},"e":{"user":" Eve "}})"));
  merge_speaker_names(names, json::parse("[1,2]"));
  EXPECT_EQ(names, (SpeakerNames{{"a", "Bea"}, {"b", "Usr"}, {"7", "Seven"}, {"e", "Eve"}}));
}

TEST(WisprParsing, SegmentsFromEvents) {
  const SpeakerNames names{{"7", "Seven"}, {"spk1", "Ann"}};
  const struct {
    const char* name;
    const char* ndjson;
    const char* segments;
  } cases[] = {
      {"speakers", R"({"text":"a","speaker":{"name":"","id":"spk1"},"startRecordingMs":0,"endRecordingMs":1}
{"text":"b","speaker":{"id":7},"startRecordingMs":1,"endRecordingMs":2}
{"text":"c","speaker":{"source":"mic"},"startRecordingMs":2,"endRecordingMs":3}
{"text":"d","speaker":{"id":"spk2"},"startRecordingMs":3,"endRecordingMs":4}
{"text":"e","speaker":{"source":"sys"},"startRecordingMs":4,"endRecordingMs":5}
{"text":"f","speaker":"x","startRecordingMs":5,"endRecordingMs":6})",
       "|0|1|a\nSeven|1|2|b\nme|2|3|c\nSpeaker spk2|3|4|d\nthem|4|5|e\nthem|5|6|f\n"},
      {"wall clock", R"({"text":"a","epochMs":1000}
{"text":"b","epochMs":7000}
{"text":"c","epochMs":3000})",
       "them|0|4000|a\nthem|2000|6000|c\nthem|6000|10000|b\n"},
      {"timestamp before epoch key", R"({"text":"a","timestamp":"2024-05-01T10:00:05Z","epochMs":1}
{"text":"b","timestamp":"2024-05-01T10:00:00Z"})",
       "them|0|4000|a\nthem|0|4000|b\n"},
      {"positions", "{\"text\":\"a\"}\n{\"text\":\"b\"}\n{\"text\":\"  \"}\n{\"text\":\"c\"}\nbroken\n[1]",
       "them|0|4000|a\nthem|5000|9000|b\nthem|15000|19000|c\n"},
      {"end before start", R"({"text":"a","startRecordingMs":9000,"endRecordingMs":8000})", "them|9000|9000|a\n"},
      {"fractional ms is no integer", R"({"text":"a","startRecordingMs":5.0,"endRecordingMs":8000})", "them|0|4000|a\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(wispr_seg_text(segments_from_wispr_events(events(c.ndjson), names)), c.segments) << c.name;
}

// A Wispr Flow folder under a home of its own with a database the test fills.
class WisprFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = dir_.path() / "home %3f?#";
    wispr_ = home_ / "Library/Application Support/Wispr Flow";
    std::filesystem::create_directories(wispr_);
    auto db = notes::open_database((wispr_ / "flow.sqlite").string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    ASSERT_TRUE(db.ok()) << db.error();
    ASSERT_TRUE(notes::exec_batch(db->get(),
                                  "CREATE TABLE Meetings (id TEXT, title TEXT, createdAt TEXT, endedAt, recordedMs,"
                                  " summary TEXT, notes TEXT, participantNames TEXT, speakerAssignments TEXT,"
                                  " speakerMap TEXT, isDeleted INTEGER DEFAULT 0, isTourDemo INTEGER DEFAULT 0);")
                    .ok());
    auto notes_db = notes::open_notes_store(notes::notes_db_path(dir_.path() / "data"));
    ASSERT_TRUE(notes_db.ok()) << notes_db.error();
    store_ = std::move(notes_db).value();
  }
  void sql(const std::string& text) {
    auto db = notes::open_database((wispr_ / "flow.sqlite").string(), SQLITE_OPEN_READWRITE);
    ASSERT_TRUE(db.ok());
    Status s = notes::exec_batch(db->get(), text);
    ASSERT_TRUE(s.ok()) << s.error();
  }
  void events(const std::string& id, const std::string& file, const std::string& text) {
    write_file(wispr_ / "meetings" / id / file, text);
  }
  WisprImportContext context() { return {*store_, home_, [this] { ++changed_; }}; }
  notes::MeetingDetail note(const std::string& id) {
    auto n = notes::load_meeting_detail(*store_, id);
    EXPECT_TRUE(n.ok() && n->has_value()) << id;
    return n.ok() && n->has_value() ? **n : notes::MeetingDetail{};
  }

  TempDir dir_;
  std::filesystem::path home_, wispr_;
  std::unique_ptr<notes::NotesStore> store_;
  int changed_ = 0;
};

TEST_F(WisprFixture, MissingWisprFlowIsNotInstalled) {
  for (auto home : {std::optional<std::filesystem::path>(), std::optional(dir_.path() / "nobody")}) {
    WisprImportContext c{*store_, home, {}};
    auto r = import_wispr_flow(c);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), kWisprNotInstalled);
    EXPECT_EQ(count_pending_wispr_meetings(c), std::nullopt);
  }
  // A folder named like the database is no database.
  std::filesystem::remove(wispr_ / "flow.sqlite");
  std::filesystem::create_directory(wispr_ / "flow.sqlite");
  EXPECT_EQ(import_wispr_flow(context()).error(), kWisprNotInstalled);
}

TEST_F(WisprFixture, MeetingsBecomeNotesOnceAndTheIdStaysInItsFolder) {
  sql(R"(INSERT INTO Meetings (id, title, createdAt, endedAt, recordedMs, summary, notes, participantNames,
             speakerAssignments, speakerMap, isDeleted, isTourDemo) VALUES
      ('m1', '  Weekly  ', '2024-05-01T10:00:00Z', 1714557700000, 60000, ' Sum ', ' mine ', '["Ann","Bob"]',
       '{"s1":{"user":"Ann"}}', '{"assignments":{"s1":{"user":"Other"},"s2":{"user":"Bob"}}}', 0, 0),
      ('m2', ' ', '2024-05-01 10:00:00.5 +02:00', NULL, 0, NULL, 'only notes', '[1]', 'oops', NULL, 0, 0),
      ('m3', 'Deleted', NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, 1, 0),
      ('m4', 'Demo', NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, 0, 1),
      ('../escape', 'Escape', '01/05/2024', NULL, NULL, NULL, '  ', NULL, NULL, NULL, 0, 0);)");
  events("m1", "refined.ndjson",
         R"({"text":"hello","speaker":{"id":"s1"},"startRecordingMs":0,"endRecordingMs":1000}
{"text":"hi","speaker":{"id":"s2"},"startRecordingMs":1000,"endRecordingMs":2000}
{"text":"me too","speaker":{"name":"Zed"},"startRecordingMs":2000,"endRecordingMs":3000})");
  events("m1", "speakers.observations.ndjson", R"({"participant":{"self":true,"name":"Zed"}})");
  events("m2", "refined.ndjson", "{\"nothing\":1}\n");
  events("m2", "live.ndjson", "{\"text\":\"from live\",\"epochMs\":5}\n");
  // What the escaping id would reach: never read.
  write_file(wispr_ / "escape" / "refined.ndjson", R"({"text":"outside","epochMs":5})");
  write_file(wispr_ / "meetings" / ".." / "refined.ndjson", R"({"text":"outside","epochMs":5})");

  EXPECT_EQ(count_pending_wispr_meetings(context()), 3u);
  auto report = import_wispr_flow(context());
  ASSERT_TRUE(report.ok()) << report.error();
  EXPECT_EQ(report->imported, 3u);
  EXPECT_TRUE(report->failed.empty());
  EXPECT_EQ(changed_, 1);

  auto m1 = note("wispr-m1");
  EXPECT_EQ(m1.title, "Weekly");
  EXPECT_EQ(m1.source, notes::NoteSource::Wispr);
  EXPECT_EQ(m1.notice, kWisprNotice);
  EXPECT_EQ(m1.summary, "Sum\n\n## Your notes\n\nmine");
  EXPECT_EQ(m1.started_at, 1714557700000 - 60000);
  EXPECT_EQ(m1.duration_ms, 60000);
  EXPECT_EQ(m1.attendees, (std::vector<std::string>{"Ann", "Bob"}));
  EXPECT_EQ(wispr_seg_text(m1.segments), "Ann|0|1000|hello\nBob|1000|2000|hi\nme|2000|3000|me too\n");

  auto m2 = note("wispr-m2");
  EXPECT_EQ(m2.title, "Untitled meeting");
  EXPECT_EQ(m2.summary, "## Your notes\n\nonly notes");
  EXPECT_EQ(m2.started_at, 1714550400500);
  EXPECT_EQ(m2.duration_ms, 4000);
  EXPECT_TRUE(m2.attendees.empty());
  EXPECT_EQ(wispr_seg_text(m2.segments), "them|0|4000|from live\n");

  auto escape = note("wispr-../escape");
  EXPECT_TRUE(escape.segments.empty());
  EXPECT_EQ(escape.started_at, 0);
  EXPECT_EQ(escape.summary, std::nullopt);

  // People are searchable through the index rebuilt after the attendee update.
  auto found = notes::list_meetings(*store_, std::string("Weekly"));
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(found->size(), 1u);

  auto again = import_wispr_flow(context());
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->imported, 0u);
  EXPECT_TRUE(again->failed.empty());
  EXPECT_EQ(changed_, 1);
  EXPECT_EQ(count_pending_wispr_meetings(context()), 0u);
}

TEST_F(WisprFixture, AColumnOfTheWrongTypeStopsBeforeAnyWrite) {
  sql("INSERT INTO Meetings (id, title, endedAt) VALUES ('a', 'A', NULL), ('b', 'B', 1.5);");
  auto r = import_wispr_flow(context());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Invalid column type Real at index: 3, name: endedAt");
  auto list = notes::list_meetings(*store_, std::nullopt);
  ASSERT_TRUE(list.ok());
  EXPECT_TRUE(list->empty());
  EXPECT_EQ(count_pending_wispr_meetings(context()), 2u);  // the count reads only the ids
}

TEST_F(WisprFixture, AFailedWriteIsListedAndRetriedLater) {
  sql("INSERT INTO Meetings (id, title, createdAt) VALUES ('a', 'Alpha', '1'), ('b', 'Beta', '2');");
  events("a", "refined.ndjson", R"({"text":"poison"})");
  events("b", "refined.ndjson", R"({"text":"fine"})");
  auto add_trigger = [&](const char* sql_text) {
    ASSERT_TRUE(store_->locked([&](sqlite3* db) { return notes::exec_batch(db, sql_text); }).ok());
  };
  add_trigger("CREATE TRIGGER refuse BEFORE INSERT ON segments WHEN NEW.text = 'poison' "
              "BEGIN SELECT RAISE(ABORT, 'segment refused'); END;");
  auto r = import_wispr_flow(context());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->imported, 1u);
  EXPECT_EQ(r->failed, std::vector<std::string>{"Alpha: segment refused"});
  EXPECT_EQ(count_pending_wispr_meetings(context()), 1u);
  add_trigger("DROP TRIGGER refuse;");
  r = import_wispr_flow(context());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->imported, 1u);
  EXPECT_EQ(wispr_seg_text(note("wispr-a").segments), "them|0|4000|poison\n");
}

}  // namespace
}  // namespace velto::notes_import
