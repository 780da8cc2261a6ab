/*
 * Checks the two pure helpers with tables of cases, then the whole computation against a real
 * history database with a settable clock and zone. Entries are saved through the manager where its
 * own bookkeeping matters, and written with raw SQL where the rows must be ones it would not
 * produce.
 */
#include "managers/dictation_stats/dictation_stats.h"

#include <gtest/gtest.h>

#include "managers/history/history_test_support.h"

namespace velto::dictation_stats {
namespace {

using history::LocalDate;
using history::testing::HistoryFixture;
using history::testing::RawDb;

TEST(DictationStats, WordsPerMinute) {
  // Covers both lower limits and the rounding: 999 ms is too short, 1,000 ms is enough, and 1 word
  // in 1,600 ms is 37.5, rounded up to 38.
  struct Case {
    int64_t timed_words, duration_ms;
    std::optional<int64_t> wpm;
  } cases[] = {{100, 60000, 100}, {5, 999, std::nullopt}, {1, 1000, 60},
               {1, 1600, 38},     {0, 60000, std::nullopt}, {3, 2000, 90}};
  for (const auto& c : cases)
    EXPECT_EQ(words_per_minute(c.timed_words, c.duration_ms), c.wpm) << c.timed_words << " / " << c.duration_ms;
}

// The streak may start today or yesterday but not earlier, and a gap ends it: with the 10th, 9th
// and 7th, only two days count. The last two cases cross a year end and a leap day.
TEST(DictationStats, DayStreak) {
  const LocalDate today{2026, 3, 10};
  struct Case {
    const char* name;
    std::set<LocalDate> days;
    LocalDate today;
    int64_t streak;
  } cases[] = {
      {"today, yesterday, three days ago", {{2026, 3, 10}, {2026, 3, 9}, {2026, 3, 7}}, today, 2},
      {"yesterday and the day before", {{2026, 3, 9}, {2026, 3, 8}}, today, 2},
      {"only the day before yesterday", {{2026, 3, 8}}, today, 0},
      {"none", {}, today, 0},
      {"across the year end", {{2025, 12, 30}, {2025, 12, 31}, {2026, 1, 1}}, {2026, 1, 1}, 3},
      {"across February", {{2024, 2, 28}, {2024, 2, 29}, {2024, 3, 1}}, {2024, 3, 2}, 3},
  };
  for (const auto& c : cases) EXPECT_EQ(day_streak(c.days, c.today), c.streak) << c.name;
}

// Gives each test a manager on its own database. Retention is set to Never so that saving an entry
// does not prune the ones before it.
class DictationStatsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    f_.settings->set_recording_retention_period(history::RetentionPeriod::Never);
    manager_ = f_.create();
    ASSERT_TRUE(manager_);
  }
  void save_at(int64_t ts, const std::string& text) {
    // save_entry takes its timestamp from the clock, so the clock is moved first. It stays there,
    // and a later compute_dictation_stats takes the last saved moment as now.
    f_.set_now(ts);
    ASSERT_TRUE(manager_->save_entry("velto-1.wav", text, false, std::nullopt, std::nullopt).ok());
  }
  HistoryFixture f_;
  std::shared_ptr<history::HistoryManager> manager_;
};

TEST_F(DictationStatsTest, EmptyStatisticsStillListToday) {
  int64_t noon = history::testing::local_unix(f_.zone, 2026, 4, 2, 12, 0);
  save_at(noon, "");  // a failed dictation: listed, not counted
  auto stats = compute_dictation_stats(*manager_, std::string("Ada"));
  ASSERT_TRUE(stats.ok()) << stats.error();
  auto json = to_json(*stats);
  // The expected text is parsed into an ordered object and dumped again, which drops the line
  // break but keeps the key order under test.
  EXPECT_EQ(json.dump(), nlohmann::ordered_json::parse(R"({"total_words":0,"words_per_minute":null,"day_streak":0,
      "today":[)" + history::to_json(stats->today.at(0)).dump() + R"(],"first_name":"Ada"})").dump());
}

// The entries fall at 23:59 on the 1st and at 00:01 and 00:59 on the 2nd. All lie within one hour,
// so a plain 24-hour window would list three; only the local midnight leaves two.
TEST_F(DictationStatsTest, LocalMidnightSplitsTodayAndStreak) {
  int64_t late = history::testing::local_unix(f_.zone, 2026, 4, 1, 23, 59);
  save_at(late, "yesterday words");
  save_at(late + 120, "just after midnight");  // 00:01 on the 2nd
  save_at(late + 3600, "later today");
  auto stats = compute_dictation_stats(*manager_, std::nullopt);
  ASSERT_TRUE(stats.ok());
  EXPECT_EQ(stats->day_streak, 2);
  // 2 + 3 + 2 words: the total covers all days, not just today.
  EXPECT_EQ(stats->total_words, 7);
  ASSERT_EQ(stats->today.size(), 2u);
  EXPECT_EQ(stats->today[0].transcription_text, "later today");
  EXPECT_EQ(stats->today[1].transcription_text, "just after midnight");
  EXPECT_EQ(to_json(*stats)["first_name"], nullptr);
}

// Today's dictations are newest first also within one second: the one saved last leads.
TEST_F(DictationStatsTest, TodayWithinOneSecondListsTheLastSavedFirst) {
  const int64_t noon = history::testing::local_unix(f_.zone, 2026, 4, 2, 12, 0);
  save_at(noon, "first words");
  save_at(noon, "second words");
  save_at(noon, "third words");
  // All three share a timestamp, so the order rests on the row id, which grows with each save.
  auto stats = compute_dictation_stats(*manager_, std::nullopt);
  ASSERT_TRUE(stats.ok()) << stats.error();
  std::vector<std::string> texts;
  for (const auto& e : stats->today) texts.push_back(e.transcription_text);
  EXPECT_EQ(texts, (std::vector<std::string>{"third words", "second words", "first words"}));
}

TEST_F(DictationStatsTest, MalformedDaysAreLeftOutAndTodayIsCapped) {
  int64_t morning = history::testing::local_unix(f_.zone, 2026, 4, 2, 8, 0);
  f_.set_now(morning + 3600);
  {
    RawDb db(f_.db_path());
    // The first row is dropped for its unreadable day and the last for its zero dictations. That
    // leaves 30 timed words in 60,000 ms, so both the total and the pace are 30.
    db.exec("INSERT INTO dictation_days VALUES ('not a day', 5, 1000, 1000, 60000), "
            "('2026-04-02', 2, 30, 30, 60000), ('2026-04-01', 0, 99, 99, 99)");
    std::string values;
    // Entries run from morning + 0 to morning + 104 seconds. The cap of 100 drops the five oldest,
    // and the newest comes first.
    for (int i = 0; i < 105; ++i)
      values += (i ? "," : "") + std::string("('f.wav', ") + std::to_string(morning + i) + ", 0, 't', 'x')";
    db.exec("INSERT INTO transcription_history (file_name, timestamp, saved, title, transcription_text) VALUES " +
            values);
  }
  auto stats = compute_dictation_stats(*manager_, std::nullopt);
  ASSERT_TRUE(stats.ok());
  EXPECT_EQ(stats->total_words, 30);
  EXPECT_EQ(stats->words_per_minute, 30);
  EXPECT_EQ(stats->day_streak, 1);  // a day row with no dictations does not count
  ASSERT_EQ(stats->today.size(), 100u);
  EXPECT_EQ(stats->today.front().timestamp, morning + 104);
}

TEST_F(DictationStatsTest, DatabaseErrorIsReturned) {
  // The manager opens its database anew for each call, so it meets the missing table on the next
  // query.
  RawDb(f_.db_path()).exec("DROP TABLE dictation_days");
  auto stats = compute_dictation_stats(*manager_, std::nullopt);
  ASSERT_FALSE(stats.ok());
  EXPECT_NE(stats.error().find("no such table: dictation_days"), std::string::npos);
}

}  // namespace
}  // namespace velto::dictation_stats
