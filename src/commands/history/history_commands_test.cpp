/*
 * Calls the history command bodies directly, with no dispatcher between, on a HistoryManager built
 * over the fixture's settings and database. Rows go in as raw SQL through RawDb, so a test picks
 * the file names, timestamps and saved flags itself. Results are then read back from the returned
 * page, the settings, the table or the emitted events. SetUp turns retention off before the
 * manager is created, so rows stay until a test picks a rule that removes them.
 */
#include "commands/history/history_commands.h"

#include <gtest/gtest.h>

#include "managers/history/history_test_support.h"

namespace velto::commands {
namespace {

using history::RetentionPeriod;
using history::testing::HistoryFixture;
using history::testing::RawDb;

class HistoryCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    f_.settings->set_recording_retention_period(RetentionPeriod::Never);
    manager_ = f_.create();
    ASSERT_TRUE(manager_);
  }
  // Rows 1..n with timestamps in reverse order of ids, to show that pages follow ids.
  void insert_rows(int n) {
    // The INSERT names no id, so the tests count on an empty table numbering its rows from 1: call
    // this once, before other rows exist.
    std::string values;
    // With n = 45, row 1 gets timestamp 1999999999 and row 45 gets 1999999955. A page sorted by
    // time would therefore begin with id 1 instead of 45.
    for (int i = 1; i <= n; ++i)
      values += (i > 1 ? "," : "") + std::string("('velto-") + std::to_string(i) + ".wav', " +
                std::to_string(2'000'000'000 - i) + ", 0, 't', 'x')";
    RawDb(f_.db_path())
        .exec("INSERT INTO transcription_history (file_name, timestamp, saved, title, transcription_text) VALUES " +
              values);
  }
  static std::vector<int64_t> ids(const PaginatedHistory& page) {
    std::vector<int64_t> out;
    for (const auto& e : page.entries) out.push_back(e.id);
    return out;
  }
  HistoryFixture f_;
  std::shared_ptr<history::HistoryManager> manager_;
};

TEST_F(HistoryCommandsTest, PagesFollowTheCursorDownToTheEnd) {
  insert_rows(45);
  std::optional<int64_t> cursor;
  std::vector<size_t> sizes;
  std::vector<bool> more;
  std::vector<int64_t> all;
  // The cursor is exclusive: the first page holds ids 45 to 26, cursor 26 gives 25 to 6, and
  // cursor 6 gives 5 to 1. Reading back() for the next cursor needs a non-empty page, which a
  // limit of 20 with has_more true provides.
  while (true) {
    auto page = get_history_entries(*manager_, cursor, 20);
    ASSERT_TRUE(page.ok()) << page.error();
    sizes.push_back(page->entries.size());
    more.push_back(page->has_more);
    for (auto id : ids(*page)) all.push_back(id);
    if (!page->has_more) break;
    cursor = page->entries.back().id;
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{20, 20, 5}));
  EXPECT_EQ(more, (std::vector<bool>{true, true, false}));
  ASSERT_EQ(all.size(), 45u);
  // Read from the back the ids must rise, so the joined pages run from high to low across their
  // borders too.
  EXPECT_TRUE(std::is_sorted(all.rbegin(), all.rend()));
  EXPECT_EQ(all.front(), 45);
}

TEST_F(HistoryCommandsTest, LimitAndCursorCombinations) {
  insert_rows(120);
  struct Case {
    const char* name;
    std::optional<int64_t> cursor;
    std::optional<uint64_t> limit;
    size_t size;
    bool has_more;
    // Compared only when the page has entries; the 0 in the empty cases is a filler.
    int64_t first_id;
  } cases[] = {
      {"limit above 100 is capped", std::nullopt, 500, 100, true, 120},
      {"limit 0 with rows below", std::nullopt, 0, 0, true, 0},
      {"limit 0 at the bottom", 1, 0, 0, false, 0},
      {"cursor without limit returns everything", 10, std::nullopt, 120, false, 120},
      {"no arguments", std::nullopt, std::nullopt, 120, false, 120},
      {"last rows", 4, 10, 3, false, 3},
  };
  // With limit 0, has_more still tells whether rows lie below the cursor: with no cursor there are
  // 120, under cursor 1 there are none. Cursor 4 with limit 10 finds ids 3, 2 and 1, so a short
  // page ends the list.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto page = get_history_entries(*manager_, c.cursor, c.limit);
    ASSERT_TRUE(page.ok());
    EXPECT_EQ(page->entries.size(), c.size);
    EXPECT_EQ(page->has_more, c.has_more);
    if (c.size) {
      EXPECT_EQ(page->entries.front().id, c.first_id);
    }
  }
  // Only row 1 lies below cursor 2. The first 18 characters of the dump pin the key order:
  // "entries" leads the page and "id" leads an entry.
  auto json = to_json(*get_history_entries(*manager_, 2, 5));
  EXPECT_EQ(json.dump().substr(0, 18), R"({"entries":[{"id":)");
  EXPECT_EQ(json["has_more"], false);
}

// Rows an older version stored get their recording's length as the page asks for them: the
// database needs no new column.
TEST_F(HistoryCommandsTest, EachEntryCarriesItsRecordingsLength) {
  // Pages run from the highest id down, so index 0 is row 3 and index 2 is row 1. Lengths follow
  // from 16000 samples a second: 56640 / 16000 = 3.54 s.
  insert_rows(3);
  history::testing::write_wav(f_.recordings() / "velto-1.wav", 56'640);     // 3.54 s
  history::testing::write_wav(f_.recordings() / "velto-2.wav", 1'497'600);  // 93.6 s
  auto json = to_json(*get_history_entries(*manager_, std::nullopt, 30));
  ASSERT_EQ(json["entries"].size(), 3u);
  EXPECT_TRUE(json["entries"][0]["duration_ms"].is_null()) << "velto-3.wav is not there";
  EXPECT_EQ(json["entries"][1]["duration_ms"], 93'600);
  EXPECT_EQ(json["entries"][2]["duration_ms"], 3'540);
}

TEST_F(HistoryCommandsTest, AudioPathAcceptsOnlyNamesInsideRecordings) {
  // No recording is written here, so the name alone decides.
  auto ok = get_audio_file_path(*manager_, "velto-1.wav");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, (f_.recordings() / "velto-1.wav").string());
  for (std::string bad : {"../history.db", "/etc/passwd", "sub/velto-1.wav", "", "..", ".", "velto-\xff.wav"}) {
    auto path = get_audio_file_path(*manager_, bad);
    ASSERT_FALSE(path.ok()) << bad;
    EXPECT_EQ(path.error(), "Invalid file path");
  }
}

TEST_F(HistoryCommandsTest, RetentionPeriodIsMatchedExactlyAndAppliedAtOnce) {
  // Two weeks are 1209600 seconds. Rows a and b are one second past that and c is ten seconds old,
  // so only a goes: b is as old but saved.
  f_.set_now(2'000'000'000);
  RawDb(f_.db_path())
      .exec("INSERT INTO transcription_history (file_name, timestamp, saved, title, transcription_text) VALUES "
            "('a.wav', 2000000000 - 1209601, 0, 't', 'old'), ('b.wav', 2000000000 - 1209601, 1, 't', 'saved'), "
            "('c.wav', 2000000000 - 10, 0, 't', 'new')");
  // Differs from a valid name only in case. The setting still reading Never shows that the name is
  // checked before anything is stored.
  auto bad = update_recording_retention_period(*manager_, "WEEKS2");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "Invalid retention period: WEEKS2");
  EXPECT_EQ(f_.settings->recording_retention_period(), RetentionPeriod::Never);

  ASSERT_TRUE(update_recording_retention_period(*manager_, "weeks2").ok());
  EXPECT_EQ(f_.settings->recording_retention_period(), RetentionPeriod::Weeks2);
  EXPECT_EQ(RawDb(f_.db_path()).rows("SELECT transcription_text FROM transcription_history ORDER BY id"),
            (std::vector<std::string>{"saved", "new"}));
  // Pruning removed row a without emitting an event.
  EXPECT_TRUE(f_.emitter->events().empty());
}

TEST_F(HistoryCommandsTest, HistoryLimitKeepsNewestUnsavedAndEverySaved) {
  // The limit starts at 100, so reading 2 afterwards proves that the command stored it.
  f_.settings->set_recording_retention_period(RetentionPeriod::PreserveLimit);
  f_.settings->set_history_limit(100);
  RawDb(f_.db_path())
      .exec("INSERT INTO transcription_history (file_name, timestamp, saved, title, transcription_text) VALUES "
            "('a', 1, 0, 't', 'u1'), ('b', 2, 1, 't', 's1'), ('c', 3, 0, 't', 'u2'), ('d', 4, 0, 't', 'u3'), "
            "('e', 5, 1, 't', 's2')");
  // Saved rows take no place in the limit: of u1, u2 and u3 the newest two stay, and s1 survives
  // although it is older than u2.
  ASSERT_TRUE(update_history_limit(*manager_, 2).ok());
  EXPECT_EQ(f_.settings->history_limit(), 2u);
  EXPECT_EQ(RawDb(f_.db_path()).rows("SELECT transcription_text FROM transcription_history ORDER BY id"),
            (std::vector<std::string>{"s1", "u2", "u3", "s2"}));
}

TEST_F(HistoryCommandsTest, PruningFailureIsReportedButSettingStays) {
  // Without its table the pruning that follows the stored setting has to fail.
  RawDb(f_.db_path()).exec("DROP TABLE transcription_history");
  auto st = update_recording_retention_period(*manager_, "days3");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(f_.settings->recording_retention_period(), RetentionPeriod::Days3);
}

TEST_F(HistoryCommandsTest, StatisticsCommandAnswers) {
  auto stats = get_dictation_stats(*manager_);
  ASSERT_TRUE(stats.ok()) << stats.error();
  EXPECT_EQ(stats->total_words, 0);
  // Asked twice: the cached first name does not change.
  EXPECT_EQ(get_dictation_stats(*manager_)->first_name, stats->first_name);
}

}  // namespace
}  // namespace velto::commands
