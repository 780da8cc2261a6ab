/*
 * Exercises the history manager against a real SQLite database and real recording files in a
 * temporary data folder, with a settable clock, a fixed time zone and an emitter that records what
 * was announced. A typical test sets the time, acts through the manager, then checks the result on
 * up to three sides: the value returned, the rows read back through a separate raw connection, and
 * the announcements in their order. Since the clock decides titles, days and retention, it has to
 * be set before the save it is meant to date. Expected word counts, durations and event totals are
 * worked out by hand from the saves made earlier in the same test.
 */
#include "managers/history/history_manager.h"

#include <gtest/gtest.h>

#include <fstream>

#include "managers/history/history_test_support.h"

namespace velto::history {
namespace {

using testing::HistoryFixture;
using testing::LogCapture;
using testing::RawDb;
namespace fs = std::filesystem;

// Retention is off for these tests, so entries dated near the start of 1970 (`set_now(1000)`) or
// saved in bulk are not pruned in the middle of a test. A test about retention has to set its own
// period.
class HistoryManagerTest : public ::testing::Test {
 protected:
  // A fatal assertion in SetUp makes GoogleTest skip the test body, so the tests can use
  // `manager_` without checking it for null.
  void SetUp() override {
    f_.settings->set_recording_retention_period(RetentionPeriod::Never);
    manager_ = f_.create();
    ASSERT_TRUE(manager_);
  }
  // A failure is reported without stopping the test, because ASSERT macros need a function
  // returning void; the caller then gets a default entry. The conditional message keeps `error()`
  // from being called on a successful result. The default file is not created here, so such an
  // entry has no measurable length unless the test writes the recording.
  HistoryEntry save(const std::string& text, const std::string& file = "velto-1.wav") {
    auto entry = manager_->save_entry(file, text, false, std::nullopt, std::nullopt);
    EXPECT_TRUE(entry.ok()) << (entry.ok() ? "" : entry.error());
    return entry.ok() ? *entry : HistoryEntry{};
  }
  // Gives each row as its columns joined by "|": day, dictations, words, timed words,
  // milliseconds. For example "2026-01-15|2|5|0|0" is two dictations with five words, none of them
  // timed.
  std::vector<std::string> days() { return RawDb(f_.db_path()).rows("SELECT * FROM dictation_days ORDER BY day"); }

  // Declared before the manager so that it is destroyed after it: members go in reverse order, and
  // the manager works on the fixture's folder.
  HistoryFixture f_;
  std::shared_ptr<HistoryManager> manager_;
};

// The history database is never opened through a link planted at its name or a journal's: the
// history cannot be opened (the error names the file) and the file the link names stays as it
// was, instead of becoming a history database.
TEST(HistoryDatabase, APlantedLinkAtTheDatabaseIsNeverWrittenThrough) {
  // SQLite in WAL mode also opens the "-wal" and "-shm" files beside the database, so a link at
  // either name is as dangerous as one at the database itself. A new fixture per round keeps one
  // link from affecting the next case.
  for (const char* suffix : {"", "-wal", "-shm"}) {
    SCOPED_TRACE(std::string("history.db") + suffix);
    HistoryFixture f;
    fs::create_directories(f.data_dir());
    const fs::path outside = f.dir.path() / "outside.txt";
    testing_support::write_file(outside, "the user's own file");
    // The folder is created by hand above because the link has to be in place before the manager
    // first opens the database.
    fs::create_symlink(outside, f.db_path().string() + suffix);
    auto manager = HistoryManager::create(f.options());
    ASSERT_FALSE(manager.ok());
    EXPECT_NE(manager.error().find(f.db_path().string() + suffix), std::string::npos) << manager.error();
    EXPECT_EQ(testing_support::read_file(outside), "the user's own file");
  }
}

TEST_F(HistoryManagerTest, SaveStoresRowAnnouncesItAndReturnsItsId) {
  // 15:07 local time gives "3:07PM"; the one-digit day and hour are padded to two places, which is
  // why the expected title has double spaces.
  f_.set_now(testing::local_unix(f_.zone, 2026, 7, 5, 15, 7));
  auto entry = manager_->save_entry("velto-9.wav", "hello world", true, std::string("Hello, world."),
                                    std::string("Fix it"));
  ASSERT_TRUE(entry.ok()) << entry.error();
  EXPECT_EQ(entry->title, "July  5, 2026 -  3:07PM");
  EXPECT_EQ(entry->timestamp, f_.now());
  EXPECT_FALSE(entry->saved);

  auto stored = manager_->get_entry_by_id(entry->id);
  ASSERT_TRUE(stored.ok() && stored->has_value());
  // Compares the whole entry, so a field that is returned by the save but not stored, or stored
  // differently, fails here.
  EXPECT_EQ(**stored, *entry);

  auto events = f_.emitter->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "history-update-payload");
  // Comparing parsed JSON makes the line breaks and spaces in the literal irrelevant.
  // `duration_ms` is null because no "velto-9.wav" was written to the recordings folder.
  EXPECT_EQ(
      events[0].payload,
      nlohmann::json::parse(R"({"action":"added","entry":{"id":)" + std::to_string(entry->id) +
                            R"(,"file_name":"velto-9.wav","timestamp":)" + std::to_string(entry->timestamp) +
                            R"(,"saved":false,"title":"July  5, 2026 -  3:07PM","transcription_text":"hello world",
                                    "post_processed_text":"Hello, world.","post_process_prompt":"Fix it",
                                    "post_process_requested":true,"duration_ms":null}})"));
}

// Every entry handed out carries its recording's length from the header, so the pages can show
// it before anything is played; none without a recording that gives one, or for a name that
// would leave the folder.
TEST_F(HistoryManagerTest, EntriesCarryTheLengthOfTheirRecording) {
  // The lengths follow from 16 frames per millisecond at 16 kHz: 56,640 / 16 = 3,540 ms.
  struct Case {
    std::string file;
    int64_t frames;  // written to the recordings folder when above 0
    std::optional<int64_t> want;
  } cases[] = {
      {"velto-1.wav", 56'640, 3'540},      // 3.54 s
      {"velto-2.wav", 1'497'600, 93'600},  // 93.6 s
      {"velto-3.wav", 32'160, 2'010},      // 2.01 s
      {"velto-4.wav", 0, std::nullopt},    // gone
      {"../velto-5.wav", 0, std::nullopt},
  };
  // The files must exist before the saves, since the entry returned by `save_entry` already
  // carries the length.
  for (const auto& c : cases)
    if (c.frames > 0) testing::write_wav(f_.recordings() / c.file, c.frames);
  std::vector<int64_t> ids;
  for (const auto& c : cases) {
    auto saved = manager_->save_entry(c.file, "hello", false, std::nullopt, std::nullopt);
    ASSERT_TRUE(saved.ok()) << saved.error();
    EXPECT_EQ(saved->duration_ms, c.want) << c.file;
    ids.push_back(saved->id);
  }
  auto page = manager_->get_entries(std::nullopt, 30);
  ASSERT_TRUE(page.ok()) << page.error();
  ASSERT_EQ(page->entries.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& entry = page->entries[std::size(cases) - 1 - i];  // newest first
    EXPECT_EQ(entry.file_name, cases[i].file);
    EXPECT_EQ(entry.duration_ms, cases[i].want) << cases[i].file;
    // `at` throws when the key is missing, so this also checks that an unknown length is sent as
    // an explicit null and not left out.
    EXPECT_EQ(to_json(entry).at("duration_ms"),
              cases[i].want ? nlohmann::ordered_json(*cases[i].want) : nlohmann::ordered_json(nullptr));
  }
  auto since = manager_->entries_since(0, 100);
  ASSERT_TRUE(since.ok());
  // Newest comes first, so the last element is the first case, "velto-1.wav".
  EXPECT_EQ(since->back().duration_ms, std::optional<int64_t>(3'540));
  // Changing the text leaves the recording alone, so both the returned entry and the announced one
  // must still carry its 93,600 ms.
  auto updated = manager_->update_transcription(ids[1], "hello again", std::nullopt, std::nullopt);
  ASSERT_TRUE(updated.ok()) << updated.error();
  EXPECT_EQ(updated->duration_ms, std::optional<int64_t>(93'600));
  EXPECT_EQ(f_.emitter->events().back().payload.at("entry").at("duration_ms"), 93'600);
}

TEST_F(HistoryManagerTest, TitleUsesLocalTwelveHourClock) {
  // The cases sit at the edges of the twelve-hour clock: hour 0 is 12 AM, hour 12 is 12 PM and
  // hour 23 is 11 PM.
  struct Case {
    unsigned month, day, hour, minute;
    const char* title;
  } cases[] = {
      {1, 1, 0, 5, "January  1, 2026 - 12:05AM"},
      {12, 31, 12, 0, "December 31, 2026 - 12:00PM"},
      {9, 15, 23, 59, "September 15, 2026 - 11:59PM"},
  };
  for (const auto& c : cases) {
    int64_t ts = testing::local_unix(f_.zone, 2026, c.month, c.day, c.hour, c.minute);
    EXPECT_EQ(history_title(f_.zone, ts), c.title);
  }
  // This many seconds lies some 28 million years ahead, beyond what the calendar conversion
  // covers, so the title falls back to the raw number.
  EXPECT_EQ(history_title(f_.zone, 900'000'000'000'000), "Recording 900000000000000");
}

TEST_F(HistoryManagerTest, FailedDictationGetsRowButNoStatistics) {
  auto entry = save("");
  EXPECT_FALSE(entry.title.empty());
  EXPECT_TRUE(days().empty());
  // Having no usable entry is a success holding an empty optional, not an error; callers must
  // check both levels.
  auto latest = manager_->get_latest_entry();
  ASSERT_TRUE(latest.ok());
  EXPECT_FALSE(latest->has_value());
}

TEST_F(HistoryManagerTest, LatestEntrySkipsFailedDictations) {
  f_.set_now(1000);
  save("first");
  f_.set_now(2000);
  // The failed dictation is the newer one, so picking by time alone would return its empty
  // transcript.
  save("");
  auto latest = manager_->get_latest_entry();
  ASSERT_TRUE(latest.ok() && latest->has_value());
  EXPECT_EQ((*latest)->transcription_text, "first");
}

// The tray copies the dictation saved last, also when another was saved in the same second.
TEST_F(HistoryManagerTest, LatestEntryOfOneSecondIsTheOneSavedLast) {
  // Both entries get the same timestamp, so the time cannot decide between them and the order of
  // saving has to.
  f_.set_now(1000);
  save("first");
  save("second");
  auto latest = manager_->get_latest_entry();
  ASSERT_TRUE(latest.ok() && latest->has_value());
  EXPECT_EQ((*latest)->transcription_text, "second");
}

TEST_F(HistoryManagerTest, DayStatisticsTimeWordsOnlyWithMeasurableRecording) {
  // `row` is words, timed words and milliseconds. Length counts frames, not samples, so stereo
  // does not double it: 16,000 frames at 16 kHz are 1,000 ms. Fifteen frames are 0.94 ms, which
  // becomes 0, and a length of 0 is treated like a missing file: the words count, but not as timed
  // words.
  struct Case {
    const char* name;
    int64_t frames;  // -1: no file
    int rate, channels;
    const char* row;
  } cases[] = {
      {"24000 samples at 16 kHz", 24000, 16000, 1, "2|2|1500"},
      {"stereo, 16000 frames", 16000, 16000, 2, "2|2|1000"},
      {"15 samples round to 0 ms", 15, 16000, 1, "2|0|0"},
      {"missing file", -1, 16000, 1, "2|0|0"},
  };
  int64_t day_start = testing::local_unix(f_.zone, 2026, 3, 1, 0, 0);
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Puts each case at 01:00 on a day of its own, so its row holds that case alone. `i` is raised
    // here, so the first case has offset 0 but uses "velto-1.wav" and day 2026-03-01 below. The
    // day is built with a fixed leading zero, which limits the table to nine cases.
    f_.set_now(day_start + 86400 * (i++) + 3600);
    std::string file = "velto-" + std::to_string(i) + ".wav";
    if (c.frames >= 0) testing::write_wav(f_.recordings() / file, c.frames, c.rate, c.channels);
    save("two words", file);
    RawDb db(f_.db_path());
    EXPECT_EQ(db.query_text("SELECT words, timed_words, duration_ms FROM dictation_days WHERE day = '2026-03-0" +
                            std::to_string(i) + "'"),
              c.row);
  }
}

TEST_F(HistoryManagerTest, DictationsEitherSideOfLocalMidnightGoToTwoDays) {
  // Berlin: 23:59:30 and 00:00:10 are 40 s apart but on different local days, although in UTC
  // both fall on the same date.
  int64_t before = testing::local_unix(f_.zone, 2026, 1, 14, 23, 59, 30);
  f_.set_now(before);
  save("one");
  f_.set_now(before + 40);
  save("two words");
  f_.set_now(before + 100);
  save("three more words");
  // The third save falls at 00:01:10, so the 15th holds two dictations with 2 + 3 = 5 words. The
  // times in UTC are 22:59:30 and later on the 14th, so grouping by UTC date would put the first
  // two on one day.
  EXPECT_EQ(days(), (std::vector<std::string>{"2026-01-14|1|1|0|0", "2026-01-15|2|5|0|0"}));
}

TEST_F(HistoryManagerTest, SameDayInAnotherZoneFollowsThatZone) {
  HistoryFixture tokyo("Asia/Tokyo");
  // SetUp configured the other fixture only, so retention has to be switched off here too.
  tokyo.settings->set_recording_retention_period(RetentionPeriod::Never);
  auto manager = tokyo.create();
  ASSERT_TRUE(manager);
  tokyo.set_now(testing::local_unix(f_.zone, 2026, 1, 14, 20, 0));  // 04:00 on the 15th in Tokyo
  ASSERT_TRUE(manager->save_entry("f.wav", "word", false, std::nullopt, std::nullopt).ok());
  EXPECT_EQ(RawDb(tokyo.db_path()).query_text("SELECT day FROM dictation_days"), "2026-01-15");
}

TEST_F(HistoryManagerTest, ToggleFlipsAndAnnouncesOnlyTheId) {
  auto entry = save("text");
  ASSERT_TRUE(manager_->toggle_saved(entry.id).ok());
  EXPECT_TRUE((*manager_->get_entry_by_id(entry.id))->saved);
  ASSERT_TRUE(manager_->toggle_saved(entry.id).ok());
  EXPECT_FALSE((*manager_->get_entry_by_id(entry.id))->saved);
  auto toggled = f_.emitter->payloads("history-update-payload");
  // One "added" from the save and two "toggled".
  ASSERT_EQ(toggled.size(), 3u);
  EXPECT_EQ(toggled[1], nlohmann::json::parse(R"({"action":"toggled","id":)" + std::to_string(entry.id) + "}"));
  // The announcement does not say which way the flag went, so a listener has to flip its own copy
  // or read the entry again.
  EXPECT_EQ(toggled[2], toggled[1]);

  auto missing = manager_->toggle_saved(entry.id + 100);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "Query returned no rows");
  // Still three: a toggle that fails announces nothing.
  EXPECT_EQ(f_.emitter->events().size(), 3u);
}

TEST_F(HistoryManagerTest, DeleteRemovesRowAndRecordingButNotStatistics) {
  testing::write_wav(f_.recordings() / "velto-5.wav", 100);
  auto entry = save("kept in stats", "velto-5.wav");
  ASSERT_TRUE(manager_->delete_entry(entry.id).ok());
  EXPECT_FALSE(std::filesystem::exists(f_.recordings() / "velto-5.wav"));
  EXPECT_FALSE(manager_->get_entry_by_id(entry.id)->has_value());
  // Statistics count what was dictated, not what is still stored, so the day's row outlives the
  // entry.
  EXPECT_EQ(days().size(), 1u);

  // Started after the first deletion, so it sees the logs of the second one only. With no entry
  // there is no file name, hence nothing about an audio file to log.
  LogCapture logs;
  ASSERT_TRUE(manager_->delete_entry(12345).ok());  // missing: still succeeds and announces
  EXPECT_EQ(f_.emitter->payloads("history-update-payload").back(),
            nlohmann::json::parse(R"({"action":"deleted","id":12345})"));
  EXPECT_FALSE(logs.contains("audio file"));
}

TEST_F(HistoryManagerTest, StoredNameOutsideRecordingsIsNeverTouched) {
  testing_support::write_file(f_.data_dir() / "precious.txt", "keep");
  LogCapture logs;
  // Saving accepts such a name; the refusal comes when the recording would be touched. Deleting
  // then still removes the row and succeeds.
  auto entry = save("text", "../precious.txt");
  ASSERT_TRUE(manager_->delete_entry(entry.id).ok());
  auto other = save("text", "../precious.txt");
  // The names come straight from the caller here, so they need the same check as stored ones. An
  // absolute name matters as much as "..": joining it to a folder with `/` discards the folder.
  ASSERT_TRUE(manager_->delete_entries({{other.id, "../precious.txt"}, {999, "/etc/hostname"}}).ok());
  EXPECT_TRUE(std::filesystem::exists(f_.data_dir() / "precious.txt"));
  EXPECT_FALSE(manager_->get_entry_by_id(other.id)->has_value());
  // Each refusal says which stored name it was.
  for (const char* name : {"../precious.txt", "/etc/hostname"})
    EXPECT_TRUE(logs.contains(std::string("Refusing a history entry's recording: the recording's file name \"") + name +
                              "\" would leave " + manager_->recordings_dir().string()))
        << name;
}

TEST_F(HistoryManagerTest, UpdateTranscriptionCountsOnlyPreviouslyBlankEntries) {
  int64_t made = testing::local_unix(f_.zone, 2026, 2, 10, 9, 0);
  f_.set_now(made);
  // Whitespace alone counts as blank, so this entry is not in the statistics yet.
  auto failed = save(" \n");
  auto done = save("already counted");
  f_.set_now(made + 5 * 86400);  // re-transcribed days later: counts on the day it was made
  auto updated = manager_->update_transcription(failed.id, "now it has four words", std::nullopt, std::nullopt);
  ASSERT_TRUE(updated.ok()) << updated.error();
  EXPECT_EQ(updated->transcription_text, "now it has four words");
  EXPECT_EQ(updated->title, failed.title);
  ASSERT_TRUE(manager_->update_transcription(done.id, "changed", std::string("Changed."), std::string("p")).ok());
  // Two words counted at the save plus five from the re-transcription make 7, over two dictations.
  // "changed" adds nothing, because its entry had been counted already.
  EXPECT_EQ(days(), std::vector<std::string>{"2026-02-10|2|7|0|0"});

  auto events = f_.emitter->payloads("history-update-payload");
  EXPECT_EQ(events.back()["action"], "updated");
  EXPECT_EQ(events.back()["entry"]["post_processed_text"], "Changed.");

  auto missing = manager_->update_transcription(777, "x", std::nullopt, std::nullopt);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "History entry 777 not found");
}

TEST_F(HistoryManagerTest, RecordingsWithoutAnEntryAreTakenUpAsFailedDictations) {
  const fs::path dir = f_.recordings();
  const int64_t t = testing::local_unix(f_.zone, 2026, 7, 5, 15, 7);
  // This recording has an entry, so it must not be taken up although its name fits the pattern.
  save("kept", "velto-100.wav");
  testing::write_wav(dir / "velto-100.wav", 1600);
  struct File {
    std::string name;
    int64_t frames;  // -1: not a WAV file
    bool taken;
  } files[] = {
      {"velto-" + std::to_string(t) + ".wav", 16000, true},      // a crash while transcribing
      {"velto-" + std::to_string(t) + "-1.wav", 800, true},      // the second one of that second
      {"velto-" + std::to_string(t + 60) + ".wav", 0, false},    // nothing was recorded
      {"velto-" + std::to_string(t + 120) + ".wav", -1, false},  // torn beyond reading
      {"notes.wav", 1600, false},                                // not a dictation's name
      {"velto-abc.wav", 1600, false},                            // not a dictation's name
      {".velto-recording-XXXX", 1600, false},                    // a write in progress
  };
  for (const auto& f : files) {
    // The temporary stream is flushed and closed at the end of the statement, leaving a four-byte
    // file that breaks off inside the WAV header.
    if (f.frames < 0)
      std::ofstream(dir / f.name) << "RIFF";
    else
      testing::write_wav(dir / f.name, f.frames);
  }
  // Drops the "added" of the save above, so the count of announcements further down covers the
  // taken-up recordings alone.
  f_.emitter->clear();
  const auto days_before = days();
  auto taken = manager_->take_up_unsaved_recordings();
  ASSERT_TRUE(taken.ok()) << taken.error();
  std::vector<std::string> names;
  for (const auto& e : *taken) names.push_back(e.file_name);
  std::vector<std::string> want;
  for (const auto& f : files)
    if (f.taken) want.push_back(f.name);
  // The order is checked too: the plain name comes before its "-1" sibling. Sorting by file name
  // as text would give the reverse, because "-" sorts before ".".
  EXPECT_EQ(names, want);
  for (const auto& e : *taken) {
    auto stored = manager_->get_entry_by_id(e.id);
    ASSERT_TRUE(stored.ok() && stored->has_value());
    // A failed dictation, as a failed transcription saves it, dated by its recording.
    EXPECT_EQ((*stored)->transcription_text, "");
    // Both have the same time: the "-1" tells two recordings of one second apart and is not part
    // of the date.
    EXPECT_EQ((*stored)->timestamp, t);
    EXPECT_EQ((*stored)->title, "July  5, 2026 -  3:07PM");
    EXPECT_FALSE((*stored)->post_processed_text.has_value());
    EXPECT_TRUE(fs::exists(dir / e.file_name));
  }
  EXPECT_EQ(f_.emitter->payloads("history-update-payload").size(), 2u);
  EXPECT_EQ(days(), days_before);  // failed dictations count no words
  // The next start finds nothing more to take up.
  auto again = manager_->take_up_unsaved_recordings();
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(again->empty());
  // The entry saved at the start and the two taken up; the second call added none.
  EXPECT_EQ(manager_->get_entries(std::nullopt, std::nullopt)->entries.size(), 3u);
}

TEST_F(HistoryManagerTest, TakenUpRecordingsStayWhateverTheRetention) {
  const int64_t now = f_.now();
  for (RetentionPeriod period : {RetentionPeriod::Days3, RetentionPeriod::PreserveLimit}) {
    SCOPED_TRACE(static_cast<int>(period));
    // Both rows and files of the previous round have to go: a leftover file without its row would
    // be taken up again and spoil the counts.
    RawDb(f_.db_path()).exec("DELETE FROM transcription_history");
    for (const auto& e : fs::directory_iterator(f_.recordings())) fs::remove(e.path());
    f_.settings->set_recording_retention_period(period);
    // The good entry alone fills this limit, so if failed entries counted against it, something
    // would have to be removed.
    f_.settings->set_history_limit(1);
    save("a good one");
    f_.emitter->clear();
    const std::string fresh = "velto-" + std::to_string(now - 60) + ".wav";
    // Four days old, so one day past the three-day period.
    const std::string old = "velto-" + std::to_string(now - 4 * 86400) + ".wav";
    testing::write_wav(f_.recordings() / fresh, 1600);
    testing::write_wav(f_.recordings() / old, 1600);
    auto taken = manager_->take_up_unsaved_recordings();
    ASSERT_TRUE(taken.ok()) << taken.error();
    // Failed dictations wait to be transcribed again, past any age or limit, and push out nothing.
    ASSERT_EQ(taken->size(), 2u);
    EXPECT_TRUE(fs::exists(f_.recordings() / fresh));
    EXPECT_TRUE(fs::exists(f_.recordings() / old));
    EXPECT_EQ(f_.emitter->payloads("history-update-payload").size(), 2u);
    // The good entry and both failed ones: under `PreserveLimit` that is three rows with a limit
    // of 1.
    EXPECT_EQ(manager_->get_entries(std::nullopt, std::nullopt)->entries.size(), 3u);
  }
}

TEST_F(HistoryManagerTest, UnwritableDatabaseFailsSaveWithoutEvent) {
  // Every operation opens its own connection, so the manager meets the missing table on its next
  // call. The schema is set up in `create`, and a save does not bring the table back.
  RawDb(f_.db_path()).exec("DROP TABLE transcription_history");
  auto entry = manager_->save_entry("f.wav", "text", false, std::nullopt, std::nullopt);
  ASSERT_FALSE(entry.ok());
  EXPECT_NE(entry.error().find("no such table"), std::string::npos) << entry.error();
  EXPECT_TRUE(f_.emitter->events().empty());
}

}  // namespace
}  // namespace velto::history
