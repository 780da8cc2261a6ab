// The history commands as the front end calls them: JSON in, JSON or error text out, over a
// real history database.
#include <gtest/gtest.h>

#include "commands/history/retry_transcription.h"
#include "commands/table/command_table.h"
#include "commands/test_invoke.h"
#include "managers/history/history_test_support.h"

namespace velto::commands {
namespace {

using history::testing::HistoryFixture;
using testing::invoke;

// Every test starts with three saved entries, ids 1 to 3, of two words each ("entry 1" and so on).
class HistoryGroupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    manager_ = f_.create();
    for (int i = 1; i <= 3; ++i)
      ASSERT_TRUE(manager_->save_entry("velto-" + std::to_string(i) + ".wav", "entry " + std::to_string(i), false,
                                       std::nullopt, std::nullopt)
                      .ok());
    // The history manager is the only object managed, so the retry row of the table gets the
    // missing-state error for its transcriber.
    app_->state.manage(manager_);
    dispatcher_ = std::make_unique<Dispatcher>(build_command_list().value(), &runtime_);
  }
  testing::Answer call(const std::string& name, const std::string& args) {
    return invoke(*dispatcher_, app_, name, args);
  }

  HistoryFixture f_;
  std::shared_ptr<history::HistoryManager> manager_;
  AsyncRuntime runtime_{2};
  std::shared_ptr<AppContext> app_ = std::make_shared<AppContext>();
  std::unique_ptr<Dispatcher> dispatcher_;
};

// The rows run in order against one database, so a row sees the changes made by those above it,
// and the event check after the loop depends on which change came last.
TEST_F(HistoryGroupTest, TableOfCalls) {
  struct Case {
    std::string name, args;
    bool ok;
    std::string answer;  // compact JSON result, or the error text
  };
  // The failing rows come from different stages. Decoding errors start with "invalid args" and
  // name the key in the front end's spelling, errors of the command itself arrive as bare text,
  // and a missing managed object is named by its field.
  const std::vector<Case> cases = {
      {"get_history_entries", R"({"cursor":null,"limit":1})", true, ""},
      {"get_history_entries", R"({"limit":-1})", false,
       "invalid args `limit` for command `get_history_entries`: invalid value: integer `-1`, expected usize"},
      {"toggle_history_entry_saved", R"({"id":1})", true, "null"},
      {"toggle_history_entry_saved", R"({"id":"1"})", false,
       "invalid args `id` for command `toggle_history_entry_saved`: invalid type: string \"1\", expected i64"},
      {"get_audio_file_path", R"({"fileName":"../../etc/passwd"})", false, "Invalid file path"},
      {"get_audio_file_path", R"({"file_name":"velto-1.wav"})", false,
       "invalid args `fileName` for command `get_audio_file_path`: command get_audio_file_path missing required key "
       "fileName"},
      {"update_recording_retention_period", R"({"period":"weekly"})", false, "Invalid retention period: weekly"},
      {"update_recording_retention_period", R"({"period":"never"})", true, "null"},
      {"update_history_limit", R"({"limit":10})", true, "null"},
      {"delete_history_entry", R"({"id":2})", true, "null"},
      {"retry_history_entry_transcription", R"({"id":1})", false,
       "state not managed for field `transcriptionManager` on command `retry_history_entry_transcription`. You must "
       "call `.manage()` before using this command"},
  };
  for (const auto& c : cases) {
    auto a = call(c.name, c.args);
    EXPECT_EQ(a.ok, c.ok) << c.name << " " << c.args << ": " << a.error();
    // An empty answer means that only the success flag is compared, as for the page of entries in
    // the first row.
    if (!c.answer.empty()) {
      EXPECT_EQ(a.ok ? a.value.dump() : a.error(), c.answer) << c.name << " " << c.args;
    }
  }
  const auto toggled = f_.emitter->payloads("history-update-payload");
  ASSERT_FALSE(toggled.empty());
  // Deleting entry 2 is the last change to an entry: the retry row below it fails before its
  // handler runs, so it adds no event.
  EXPECT_EQ(toggled.back(), (nlohmann::json{{"action", "deleted"}, {"id", 2}}));
}

// Answers are held as ordered JSON, which iterates in the order the keys were written. A sorted
// object would put "day_streak" ahead of "total_words" and fail the comparison of the stats keys.
TEST_F(HistoryGroupTest, PagesAndStatsKeepTheirKeyOrder) {
  auto page = call("get_history_entries", R"({"limit":2})");
  ASSERT_TRUE(page.ok) << page.error();
  EXPECT_EQ(page.value.begin().key(), "entries");
  ASSERT_EQ(page.value.at("entries").size(), 2u);
  // Pages run from the newest entry down: a limit of 2 over ids 3, 2, 1 takes 3 and 2 and leaves
  // one, hence `has_more`.
  EXPECT_EQ(page.value.at("entries")[0].at("id"), 3);
  EXPECT_EQ(page.value.at("has_more"), true);
  // The cursor is exclusive: from 2 only entry 1 remains, and the limit of 5 is not reached.
  auto next = call("get_history_entries", R"({"cursor":2,"limit":5})");
  ASSERT_TRUE(next.ok);
  EXPECT_EQ(next.value.at("entries").size(), 1u);
  EXPECT_EQ(next.value.at("has_more"), false);

  auto stats = call("get_dictation_stats", "{}");
  ASSERT_TRUE(stats.ok) << stats.error();
  std::vector<std::string> keys;
  for (auto it = stats.value.begin(); it != stats.value.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"total_words", "words_per_minute", "day_streak", "today", "first_name"}));
  // Three entries of two words each.
  EXPECT_EQ(stats.value.at("total_words"), 6);
}

// `get_dictation_stats` takes no front-end arguments, so no argument error can come ahead of the
// one for the missing manager.
TEST(HistoryGroup, WithoutTheManagerEveryCommandNamesIt) {
  AsyncRuntime runtime(1);
  Dispatcher dispatcher(build_command_list().value(), &runtime);
  auto app = std::make_shared<AppContext>();
  auto a = invoke(dispatcher, app, "get_dictation_stats");
  EXPECT_EQ(a.error(),
            "state not managed for field `historyManager` on command `get_dictation_stats`. You must call "
            "`.manage()` before using this command");
}

}  // namespace
}  // namespace velto::commands
