// Searching the dictations for a literal text on a real history file: with the trigram index the
// history manager builds, and with the file as a build without the index left it. Each case is
// checked by LIKE itself (a short text) and by velto_contains (a long one), whichever the text
// takes.
#include "managers/history/history_search.h"

#include <gtest/gtest.h>

#include "managers/history/history_test_support.h"

namespace velto::history {
namespace {

using testing::HistoryFixture;
using testing::RawDb;

class DictationSearchTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(f_.create());
    if (!GetParam()) {
      RawDb(f_.db_path())
          .exec(
              "DROP TRIGGER dictation_search_insert; DROP TRIGGER dictation_search_delete; "
              "DROP TRIGGER dictation_search_update; DROP TABLE dictation_search; "
              "DROP INDEX transcription_history_timestamp;");
    }
  }

  // Dictations saved one second apart, in order; `processed` is the rewrite, when there is one.
  void add(const std::vector<std::pair<std::string, std::optional<std::string>>>& entries) {
    RawDb db(f_.db_path());
    for (const auto& [text, processed] : entries) {
      db.exec(
          "INSERT INTO transcription_history (file_name, timestamp, title, transcription_text, "
          "post_processed_text) VALUES ('velto-1.wav', " +
          std::to_string(++seconds_) + ", 't', " + quoted(text) + ", " +
          (processed ? quoted(*processed) : std::string("NULL")) + ")");
    }
  }

  // The transcripts of the entries that hold `text`, newest first, found the way the dictation
  // tool asks for them.
  std::vector<std::string> found(const std::string& text) {
    auto conn = Connection::open(f_.db_path());
    EXPECT_TRUE(conn.ok());
    if (!conn.ok()) return {};
    EXPECT_TRUE(register_dictation_search_functions(conn->raw()).ok());
    auto condition = dictation_text_condition(conn->raw(), text, 30);
    EXPECT_TRUE(condition.ok()) << (condition.ok() ? "" : condition.error());
    if (!condition.ok()) return {};
    auto stmt = conn->prepare("SELECT transcription_text FROM transcription_history WHERE " + condition->sql +
                              " ORDER BY " + condition->order_by);
    EXPECT_TRUE(stmt.ok()) << (stmt.ok() ? "" : stmt.error());
    if (!stmt.ok()) return {};
    for (size_t i = 0; i < condition->params.size(); ++i)
      stmt->bind(static_cast<int>(i) + 1, std::string_view(condition->params[i]));
    std::vector<std::string> out;
    for (;;) {
      auto row = stmt->step();
      EXPECT_TRUE(row.ok()) << (row.ok() ? "" : row.error());
      if (!row.ok() || !*row) return out;
      out.push_back(stmt->column_text(0));
    }
  }

  static std::string quoted(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("''") : std::string(1, c);
    return out + "'";
  }

  HistoryFixture f_;
  int64_t seconds_ = 1'780'000'000;
};

// ASCII letters match in either case, from A to Z, wherever they fall in the text (the long
// check folds eight bytes at a time, then the rest one by one); the characters just outside the
// capitals, and every other character, only match themselves.
TEST_P(DictationSearchTest, LettersMatchInEitherCaseAndNothingElseIsFolded) {
  const std::string zoom = "Zoom call with Zack", at = "[alpha] @ Anna's desk", tail = "notes for the AZ team in QZ";
  add({{zoom, std::nullopt}, {at, std::nullopt}, {tail, std::nullopt}, {"Straße in München", std::nullopt}});
  struct Case {
    std::string query;
    std::vector<std::string> found;
  } cases[] = {
      {"zoom call with zack", {zoom}},  // 19 bytes: the long check
      {"ZOOM CALL WITH ZACK", {zoom}},
      {"zack", {zoom}},  // short: LIKE
      {"ZACK", {zoom}},
      {"[ALPHA] @ anna's desk", {at}},
      {"[alpha] ` anna's desk", {}},  // '@' is no capital of '`'
      {"{alpha] @ anna's desk", {}},  // nor '[' of '{'
      {"[alpha] @ anna's des", {at}},
      {"for the az team in qz", {tail}},  // capitals in the bytes after the last eight
      {"FOR THE AZ TEAM IN QZ", {tail}},
      {"for the az team in qy", {}},
      {"STRAßE IN MÜNCHEN", {}},  // only ASCII letters are folded
      {"straße in münchen", {"Straße in München"}},
  };
  for (const auto& c : cases) EXPECT_EQ(found(c.query), c.found) << c.query;
}

// "%", "_" and the backslash match only themselves, also where LIKE alone decides (a text under
// three characters, or a file without the index).
TEST_P(DictationSearchTest, WildcardsOfLikeMatchOnlyThemselves) {
  add({{"x_y", std::nullopt},
       {"xzy", std::nullopt},
       {"a_b", std::nullopt},
       {"axb", std::nullopt},
       {"up 5%", std::nullopt},
       {"up 50", std::nullopt},
       {"C:\\dir", std::nullopt},
       {"C:dir", std::nullopt},
       {"plain", std::string("snake_case_name here")},
       {"plain too", std::string("snakeXcaseYname here")}});
  struct Case {
    std::string query;
    std::vector<std::string> found;
  } cases[] = {
      {"_", {"plain", "a_b", "x_y"}},
      {"x_", {"x_y"}},
      {"_b", {"a_b"}},
      {"a_b", {"a_b"}},
      {"5%", {"up 5%"}},
      {"%", {"up 5%"}},
      {"\\", {"C:\\dir"}},
      {":\\d", {"C:\\dir"}},
      {"snake_case_name here", {"plain"}},  // long: velto_contains
      {"e_c", {"plain"}},
  };
  for (const auto& c : cases) EXPECT_EQ(found(c.query), c.found) << c.query;
}

INSTANTIATE_TEST_SUITE_P(Index, DictationSearchTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Indexed" : "WithoutTheIndex"; });

}  // namespace
}  // namespace velto::history
