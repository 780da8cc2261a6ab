/*
 * Tests which history rows and recordings survive the retention rules, both when cleanup is called
 * directly and when saving an entry triggers it. Rows are either inserted by SQL with chosen ages
 * or saved through the manager under a fixed clock. The table and the recordings folder are then
 * compared with each other and with the expected ids. This comparison relies on each file being
 * numbered like its row's id.
 */
#include <gtest/gtest.h>

#include "managers/history/history_manager.h"
#include "managers/history/history_test_support.h"

namespace velto::history {
namespace {

using testing::HistoryFixture;
using testing::LogCapture;
using testing::RawDb;

// A fixed present, so that ages are exact to the second and the boundary cases cannot drift.
constexpr int64_t kNow = 1'780'000'000;

// Rows with given ages (seconds before now) and saved flags, each with its recording; a failed
// one has an empty transcript.
struct Row {
  int64_t age;
  bool saved;
  bool failed = false;
};

// Gives each test its own history and manager. The members' order matters: manager_ is declared
// last and so releases its reference before f_ is destroyed.
class RetentionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Set before the manager is created, so that it starts with the test's clock.
    f_.set_now(kNow);
    manager_ = f_.create();
    ASSERT_TRUE(manager_);
  }
  // Writes rows straight into the database, because save_entry would stamp them with the current
  // time and prune along the way. Ids match the file numbers only if the table and its id counter
  // start empty.
  void insert(const std::vector<Row>& rows) {
    RawDb db(f_.db_path());
    int i = 0;
    for (const auto& r : rows) {
      // Numbered from 1 like the ids. The number is not a time here, unlike in a real recording's
      // name.
      std::string file = "velto-" + std::to_string(++i) + ".wav";
      testing::write_wav(f_.recordings() / file, 10);
      db.exec("INSERT INTO transcription_history (file_name, timestamp, saved, title, transcription_text) VALUES ('" +
              file + "', " + std::to_string(kNow - r.age) + ", " + (r.saved ? "1" : "0") + ", 't', '" +
              (r.failed ? "" : "x") + "')");
    }
  }
  // Ids left in the table, and whether exactly their recordings are left.
  std::vector<int64_t> remaining() {
    std::vector<int64_t> ids;
    for (const auto& row : RawDb(f_.db_path()).rows("SELECT id FROM transcription_history ORDER BY id"))
      ids.push_back(std::stoll(row));
    std::vector<int64_t> files;
    for (const auto& entry : std::filesystem::directory_iterator(f_.recordings())) {
      auto name = entry.path().filename().string();
      // Cuts the 6 characters of "velto-" and the 4 of ".wav": "velto-12.wav" has 12 characters,
      // so 2 are kept, giving 12.
      files.push_back(std::stoll(name.substr(6, name.size() - 10)));
    }
    // A directory is listed in no particular order, while the ids come sorted from the query.
    std::sort(files.begin(), files.end());
    // An EXPECT, since the ASSERT macros cannot be used in a function that returns a value.
    EXPECT_EQ(files, ids) << "recordings and rows disagree";
    return ids;
  }

  HistoryFixture f_;
  std::shared_ptr<HistoryManager> manager_;
};

TEST_F(RetentionTest, EachRuleRemovesOnlyUnsavedRowsBeyondIt) {
  struct Case {
    const char* name;
    // The age limits are inclusive: three days are 3 × 86400 = 259200 seconds, so a row of that
    // age stays and one of 259201 goes. Two weeks count as 14 days and three months as 90.
    RetentionPeriod period;
    // Matters for PreserveLimit; the cases with other periods pass 0.
    uint64_t limit;
    std::vector<Row> rows;
    // Ids are positions in rows, from 1. With a limit of 5, the unsaved rows are 1, 3, 4, 6, 7, 8
    // and 10; the newest five stay, so 1 and 3 go, and the saved 2, 5 and 9 stay regardless. With
    // a limit of 2 and failed rows 1, 3 and 6, only 2, 4 and 5 compete, and 2 goes as the oldest.
    std::vector<int64_t> kept;
    // Part of the expected log message, or null when the case checks none.
    const char* log;
  } cases[] = {
      {"never", RetentionPeriod::Never, 0, {{1'000'000'000, false}, {5, false}}, {1, 2}, nullptr},
      {"preserve_limit 5 of 7 unsaved, 3 saved",
       RetentionPeriod::PreserveLimit,
       5,
       {{700, false},
        {600, true},
        {500, false},
        {400, false},
        {300, true},
        {200, false},
        {100, false},
        {50, false},
        {40, true},
        {30, false}},
       {2, 4, 5, 6, 7, 8, 9, 10},
       "Cleaned up 2 old history entries by count"},
      {"preserve_limit orders by time, not id",
       RetentionPeriod::PreserveLimit,
       1,
       {{10, false}, {500, false}},
       {1},
       "by count"},
      {"preserve_limit 0 removes every unsaved row",
       RetentionPeriod::PreserveLimit,
       0,
       {{10, false}, {20, true}},
       {2},
       "Cleaned up 1 old"},
      {"days3 boundary",
       RetentionPeriod::Days3,
       0,
       {{259'200, false}, {259'201, false}, {9'999'999, true}},
       {1, 3},
       "Cleaned up 1 old history entries based on retention period"},
      {"weeks2",
       RetentionPeriod::Weeks2,
       0,
       {{1'209'600, false}, {1'209'601, false}, {10, false}},
       {1, 3},
       "based on retention period"},
      {"months3",
       RetentionPeriod::Months3,
       0,
       {{7'776'001, false}, {7'776'000, false}},
       {2},
       "based on retention period"},
      // Failed dictations wait to be transcribed again: never removed, never counted.
      {"preserve_limit 2 with failed ones among them",
       RetentionPeriod::PreserveLimit,
       2,
       {{900, false, true}, {800, false}, {700, false, true}, {600, false}, {500, false}, {400, false, true}},
       {1, 3, 4, 5, 6},
       "Cleaned up 1 old history entries by count"},
      {"preserve_limit 0 keeps the failed ones",
       RetentionPeriod::PreserveLimit,
       0,
       {{10, false, true}, {20, false}},
       {1},
       "Cleaned up 1 old"},
      {"days3 keeps a failed one past its age",
       RetentionPeriod::Days3,
       0,
       {{9'999'999, false, true}, {9'999'999, false}},
       {1},
       "based on retention period"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing sqlite_sequence restarts the ids at 1. Without it they would run on from the
    // previous case and miss the kept lists.
    RawDb(f_.db_path()).exec("DELETE FROM transcription_history; DELETE FROM sqlite_sequence;");
    // Files left from the previous case would make remaining() report a mismatch.
    for (const auto& e : std::filesystem::directory_iterator(f_.recordings())) std::filesystem::remove(e.path());
    insert(c.rows);
    f_.settings->set_recording_retention_period(c.period);
    f_.settings->set_history_limit(c.limit);
    // Created anew for each case, after its rows are set up, so that the message looked for
    // belongs to this cleanup.
    LogCapture logs;
    ASSERT_TRUE(manager_->cleanup_old_entries().ok());
    EXPECT_EQ(remaining(), c.kept);
    if (c.log) {
      EXPECT_TRUE(logs.contains(c.log));
    }
  }
  EXPECT_TRUE(f_.emitter->events().empty()) << "pruning announces nothing";
}

// With a limit of 0 the new row is pruned within the save itself, yet the caller and the listeners
// still get the whole entry.
TEST_F(RetentionTest, SaveWithLimitZeroStillReturnsAndAnnouncesTheEntry) {
  f_.settings->set_recording_retention_period(RetentionPeriod::PreserveLimit);
  f_.settings->set_history_limit(0);
  auto entry = manager_->save_entry("velto-1.wav", "gone at once", false, std::nullopt, std::nullopt);
  ASSERT_TRUE(entry.ok()) << entry.error();
  EXPECT_EQ(RawDb(f_.db_path()).query_int("SELECT COUNT(*) FROM transcription_history"), 0);
  auto events = f_.emitter->payloads("history-update-payload");
  ASSERT_EQ(events.size(), 1u);
  // The event carries the id of a row that is already gone from the table.
  EXPECT_EQ(events[0]["entry"]["id"], entry->id);
  // Counted although pruned.
  EXPECT_EQ(RawDb(f_.db_path()).query_int("SELECT dictations FROM dictation_days"), 1);
}

TEST_F(RetentionTest, SaveKeepsTheNewestEntriesUnderPreserveLimit) {
  f_.settings->set_recording_retention_period(RetentionPeriod::PreserveLimit);
  f_.settings->set_history_limit(2);
  std::vector<int64_t> ids;
  for (int i = 0; i < 4; ++i) {
    f_.set_now(kNow + i);  // several within one second would also keep the later ids
    // The first save in a fresh database gets id 1, so the file numbers start at i + 1 to satisfy
    // remaining().
    testing::write_wav(f_.recordings() / ("velto-" + std::to_string(i + 1) + ".wav"), 10);
    ids.push_back(manager_->save_entry("velto-" + std::to_string(i + 1) + ".wav", "w", false, std::nullopt,
                                       std::nullopt)
                      ->id);
  }
  // Four saves with a limit of 2 leave the last two.
  EXPECT_EQ(remaining(), (std::vector<int64_t>{ids[2], ids[3]}));
}

// Dictations saved within one second: the limit keeps the ones saved last, however the rows of
// that second lie in the file.
TEST_F(RetentionTest, SaveWithinOneSecondKeepsTheLatestEntries) {
  f_.settings->set_recording_retention_period(RetentionPeriod::PreserveLimit);
  for (uint64_t limit : {1, 2}) {
    SCOPED_TRACE(limit);
    RawDb(f_.db_path()).exec("DELETE FROM transcription_history; DELETE FROM sqlite_sequence;");
    for (const auto& e : std::filesystem::directory_iterator(f_.recordings())) std::filesystem::remove(e.path());
    f_.settings->set_history_limit(limit);
    std::vector<int64_t> ids;
    // The clock is not moved between these saves, so time alone cannot tell which entry is the
    // latest.
    for (int i = 1; i <= 3; ++i) {
      const std::string file = "velto-" + std::to_string(i) + ".wav";
      testing::write_wav(f_.recordings() / file, 10);
      auto entry = manager_->save_entry(file, "w", false, std::nullopt, std::nullopt);
      ASSERT_TRUE(entry.ok()) << entry.error();
      ids.push_back(entry->id);
    }
    // The last `limit` ids: of 1, 2, 3 with a limit of 2, the range starts two before the end and
    // gives 2, 3.
    std::vector<int64_t> kept(ids.end() - static_cast<std::ptrdiff_t>(limit), ids.end());
    EXPECT_EQ(remaining(), kept);
  }
}

TEST_F(RetentionTest, MissingRecordingIsSkippedAndCountsNoFile) {
  insert({{10, false}, {20, false}});
  std::filesystem::remove(f_.recordings() / "velto-1.wav");
  LogCapture logs;
  // Called with explicit pairs of id and file name, so no retention rule takes part.
  auto removed = manager_->delete_entries({{1, "velto-1.wav"}, {2, "velto-2.wav"}});
  ASSERT_TRUE(removed.ok());
  // The result counts deleted files, not rows: both rows go, but only one recording was there.
  EXPECT_EQ(*removed, 1u);
  EXPECT_TRUE(logs.contains("Deleted old WAV file: velto-2.wav"));
  // A recording that is already missing is not logged as a failure.
  EXPECT_FALSE(logs.contains("Failed to delete WAV file"));
  EXPECT_EQ(RawDb(f_.db_path()).query_int("SELECT COUNT(*) FROM transcription_history"), 0);
}

}  // namespace
}  // namespace velto::history
