// search_dictations against a history database with the desktop application's schema, as the
// earlier build left it (no search index) and as the history manager keeps it (with one).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <random>

#include "managers/history/history_search.h"
#include "managers/history/history_test_support.h"
#include "mcp/dictation_tool.h"
#include "mcp/mcp_fixture.h"
#include "mcp/tool_registry.h"
#include "notetaker/store/sqlite_handle.h"
#include "support/temp_dir.h"

namespace velto::mcp {
namespace {

using testing_support::TempDir;

// Opening the folder's history as the desktop application does builds its search index.
void open_history_as_the_application(const std::filesystem::path& data_dir) {
  history::HistoryManagerOptions options;
  options.data_dir = data_dir;
  auto manager = history::HistoryManager::create(options);
  ASSERT_TRUE(manager.ok()) << manager.error();
}

class DictationTool : public ::testing::TestWithParam<bool> {
 protected:
  static void SetUpTestSuite() {
    setenv("TZ", fixture::kFixtureZone, 1);
    tzset();
  }
  static void TearDownTestSuite() {
    setenv("TZ", "UTC0", 1);
    tzset();
  }
  void SetUp() override {
    fixture::write_history(dir_.path());
    if (GetParam()) open_history_as_the_application(dir_.path());
  }

  std::vector<std::string> texts(const std::string& arguments_json) {
    auto outcome = call_tool(dir_.path(), "search_dictations", json::parse(arguments_json));
    if (!outcome.ok()) return {"ERROR " + outcome.error};
    std::vector<std::string> out;
    for (const auto& d : (*outcome.value)["dictations"]) out.push_back(d["text"]);
    return out;
  }

  TempDir dir_;
};

TEST_P(DictationTool, Searches) {
  const std::string a = "raise prices by 100% next year", b = "raise prices by 1000 next year", c = "Clean text.",
                    d = "logs in C:\\new\\dir", e = "just after midnight on the thirtieth", f = "late on the short day";
  struct Case {
    const char* args;
    std::vector<std::string> texts;
  } cases[] = {
      {"{}", {a, b, c, d, e, f}},
      {R"({"query":"100%"})", {a}},     // % and _ are literal
      {R"({"query":"C:\\new"})", {d}},  // so is the backslash
      {R"({"query":"\\"})", {d}},
      {R"({"query":"UM YOU"})", {c}},  // matched in the raw text, shows the cleaned one
      {R"({"query":"   "})", {a, b, c, d, e, f}},
      {R"({"from":"2026-11-02","to":"2026-11-02"})", {c}},
      // 29 March is 23 hours long: its end is the next local midnight.
      {R"({"to":"2026-03-29"})", {f}},
      {R"({"from":"2026-03-30","to":"2026-03-30"})", {e}},
      {R"({"limit":0})", {a}},
      {R"({"limit":2})", {a, b}},
      {R"({"from":"yesterday"})", {"ERROR from must be a date like 2026-11-03."}},
      {R"({"query":"'); DROP TABLE transcription_history; --"})", {}},
      {R"({"query":"raise PRICES"})", {a, b}},  // ASCII letters in either case
      {R"({"query":"es by 1"})", {a, b}},       // inside words, across them
      {R"({"query":"0% n"})", {a}},
      {R"({"query":"ra"})", {a, b, c}},  // shorter than the index's trigrams
      {R"({"query":"xt."})", {c}},
      {R"({"query":"prices by 100% next year and more"})", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(texts(c.args), c.texts) << c.args;
  EXPECT_EQ(texts("{}").size(), 6u) << "the history is never written";
}

// Dictations saved in the same second come newest first too: the one saved last leads, with a
// text search or without, and a limit keeps the latest.
TEST_P(DictationTool, DictationsOfOneSecondComeInTheOrderTheyWereSavedNewestFirst) {
  history::testing::RawDb db(dir_.path() / "history.db");
  for (const char* text : {"same second one", "same second two", "same second three"})
    db.exec(std::string("INSERT INTO transcription_history (file_name, timestamp, title, transcription_text) VALUES "
                        "('velto-1.wav', 1900000000, 't', '") +
            text + "')");
  const std::vector<std::string> all = {"same second three", "same second two", "same second one"};
  struct Case {
    const char* args;
    std::vector<std::string> texts;
  } cases[] = {
      {R"({"limit":3})", all},
      {R"({"limit":1})", {"same second three"}},
      {R"({"query":"same second"})", all},
      {R"({"query":"sa"})", all},  // LIKE alone
      {R"({"query":"SAME SECOND T","limit":2})", {"same second three", "same second two"}},
      {R"({"query":"same second","from":"2030-03-17"})", all},
  };
  for (const auto& c : cases) EXPECT_EQ(texts(c.args), c.texts) << c.args;
}

TEST_P(DictationTool, TimesAreLocal) {
  auto outcome = call_tool(dir_.path(), "search_dictations", json{{"limit", 1}});
  ASSERT_TRUE(outcome.ok());
  EXPECT_EQ(dump_compact(*outcome.value), R"({"dictations":[{"at":"2026-11-03 10:00 +01:00","text":"raise prices by 100% next year"}]})");
}

INSTANTIATE_TEST_SUITE_P(Index, DictationTool, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Indexed" : "AsLeftByTheEarlierBuild"; });

// What the statement of the earlier build found: LIKE over both texts, newest first.
std::vector<std::string> found_by_like(const std::filesystem::path& data_dir, const std::string& query, int limit) {
  auto db = notes::open_database((data_dir / "history.db").string(), SQLITE_OPEN_READONLY);
  EXPECT_TRUE(db.ok());
  std::string pattern = "%";
  for (char c : query) {
    if (c == '\\' || c == '%' || c == '_') pattern += '\\';
    pattern += c;
  }
  pattern += '%';
  auto stmt = notes::Statement::prepare(
      db->get(),
      "SELECT CASE WHEN trim(COALESCE(post_processed_text, '')) != '' THEN post_processed_text ELSE transcription_text "
      "END FROM transcription_history WHERE (transcription_text LIKE ?1 ESCAPE '\\' OR post_processed_text LIKE ?1 "
      "ESCAPE '\\') ORDER BY timestamp DESC, id DESC LIMIT " +
          std::to_string(limit));
  EXPECT_TRUE(stmt.ok() && stmt->bind_text(1, pattern).ok());
  std::vector<std::string> out;
  while (*stmt->step()) out.push_back(stmt->column_text(0));
  return out;
}

// Generated dictations and texts cut out of them (changed in case, or not there at all), searched
// with and without the index: always what LIKE found.
TEST(DictationSearch, FindsWhatLikeFound) {
  TempDir dir;
  fixture::write_history(dir.path());
  const char* words[] = {"budget", "Budget", "BUDGET", "élan", "Élan", "100%", "a_b", "C:\\dir", "o'clock",
                         "the",    "then",   "hello",  "ß",    "ﬁle",  "日本", "—",   "ok",      "x"};
  std::mt19937 rng(5);
  std::vector<std::string> texts;
  {
    auto db = notes::open_database((dir.path() / "history.db").string(), notes::kNotesOpenFlags);
    ASSERT_TRUE(db.ok());
    ASSERT_TRUE(notes::exec_batch(db->get(), "DELETE FROM transcription_history").ok());
    auto insert = notes::Statement::prepare(
        db->get(),
        "INSERT INTO transcription_history (file_name, timestamp, title, transcription_text, post_processed_text) "
        "VALUES ('velto-1.wav', ?1, 't', ?2, ?3)");
    ASSERT_TRUE(insert.ok());
    for (int i = 0; i < 1'500; ++i) {
      std::string text;
      const int n = 1 + static_cast<int>(rng() % (i % 50 == 0 ? 400 : 25));
      for (int w = 0; w < n; ++w) text += std::string(words[rng() % std::size(words)]) + (rng() % 5 ? " " : ", ");
      texts.push_back(text);
      sqlite3_reset(insert->get());
      notes::SqlValue processed =
          rng() % 4 == 0 ? notes::SqlValue(std::string("Clean: ") + words[rng() % 6]) : notes::SqlValue();
      // Every time its own, not in the order of the ids.
      ASSERT_TRUE(insert->bind_all({int64_t{1'700'000'000} + int64_t{i} * 7'919 % 1'500 * 60, text, processed}).ok());
      ASSERT_TRUE(insert->run().ok());
    }
  }
  std::vector<std::string> queries = {"budget",
                                      "BUDGET é",
                                      "100%",
                                      "a_b",
                                      "\\dir",
                                      "élan",
                                      "ÉLAN",
                                      "ß",
                                      "日本",
                                      "ok, x",
                                      "the then",
                                      "Clean: B",
                                      "hello hello hello hello",
                                      "zzz",
                                      "t"};
  for (int q = 0; q < 40; ++q) {
    const std::string& from = texts[rng() % texts.size()];
    const size_t length = 1 + rng() % std::min<size_t>(from.size(), q % 4 == 0 ? 1'000 : 40);
    // Cut between characters: what reaches the tool is JSON text, always whole UTF-8.
    auto inside = [&](size_t at) { return at < from.size() && (static_cast<unsigned char>(from[at]) & 0xC0) == 0x80; };
    size_t begin = rng() % (from.size() - length + 1), end = begin + length;
    while (inside(begin)) --begin;
    while (inside(end)) ++end;
    std::string part = from.substr(begin, end - begin);
    if (q % 3 == 0)
      for (char& c : part) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // search_dictations trims its query; cut parts that begin or end in white space are left out.
    if (part.front() != ' ' && part.back() != ' ') queries.push_back(part);
  }
  for (bool indexed : {false, true}) {
    if (indexed) open_history_as_the_application(dir.path());
    for (const auto& query : queries) {
      for (int limit : {1, 200}) {
        auto outcome = call_tool(dir.path(), "search_dictations", json{{"query", query}, {"limit", limit}});
        ASSERT_TRUE(outcome.ok()) << query << ": " << outcome.error;
        std::vector<std::string> got;
        for (const auto& d : (*outcome.value)["dictations"]) got.push_back(d["text"]);
        EXPECT_EQ(got, found_by_like(dir.path(), query, limit))
            << (indexed ? "indexed: " : "no index: ") << query << " limit " << limit;
      }
    }
  }
}

std::vector<std::string> dictations_found(const std::filesystem::path& data_dir, const std::string& query) {
  auto outcome = call_tool(data_dir, "search_dictations", json{{"query", query}});
  if (!outcome.ok()) return {"ERROR " + outcome.error};
  std::vector<std::string> out;
  for (const auto& d : (*outcome.value)["dictations"]) out.push_back(d["text"]);
  return out;
}

// The entries the index itself holds the text's trigrams for, after FTS5 has checked it against
// the entries ("integrity-check" fails on any difference between the two).
std::vector<std::string> indexed_entries(history::testing::RawDb& db, const std::string& text) {
  db.exec("INSERT INTO dictation_search (dictation_search) VALUES ('integrity-check')");
  return db.rows(
      "SELECT h.transcription_text FROM dictation_search s JOIN transcription_history h ON h.id = s.rowid "
      "WHERE dictation_search MATCH '\"" +
      text + "\"' ORDER BY h.id");
}

TEST(DictationSearch, FollowsEverySaveEditPruneAndDelete) {
  history::testing::HistoryFixture h;
  h.settings->set_recording_retention_period(history::RetentionPeriod::PreserveLimit);
  h.settings->set_history_limit(2);
  auto manager = h.create();
  ASSERT_TRUE(manager);
  history::testing::RawDb db(h.db_path());
  auto save = [&](const std::string& text) {
    h.set_now(h.now() + 60);
    auto entry =
        manager->save_entry("velto-" + std::to_string(h.now()) + ".wav", text, false, std::nullopt, std::nullopt);
    EXPECT_TRUE(entry.ok()) << (entry.ok() ? "" : entry.error());
    return entry.ok() ? entry->id : 0;
  };
  const std::vector<std::string> none;

  const int64_t first = save("the quillfeather invoice");
  EXPECT_EQ(dictations_found(h.data_dir(), "quillfeather"), (std::vector<std::string>{"the quillfeather invoice"}));
  EXPECT_EQ(indexed_entries(db, "lfe"), (std::vector<std::string>{"the quillfeather invoice"}));

  // An edit: the old words are gone, the new ones found, the cleaned text shown.
  ASSERT_TRUE(
      manager->update_transcription(first, "the corrected invoice", "The corrected invoice.", std::nullopt).ok());
  EXPECT_EQ(dictations_found(h.data_dir(), "quillfeather"), none);
  EXPECT_EQ(dictations_found(h.data_dir(), "corrected inv"), (std::vector<std::string>{"The corrected invoice."}));
  EXPECT_EQ(indexed_entries(db, "lfe"), none);

  // Two more dictations: the history keeps two, so the first is pruned.
  save("second dictation about the roadmap");
  save("third dictation about the roadmap");
  EXPECT_EQ(dictations_found(h.data_dir(), "corrected"), none);
  EXPECT_EQ(dictations_found(h.data_dir(), "about the roadmap"),
            (std::vector<std::string>{"third dictation about the roadmap", "second dictation about the roadmap"}));
  EXPECT_EQ(indexed_entries(db, "rec"), none);

  // A deletion.
  const auto newest = manager->get_latest_entry();
  ASSERT_TRUE(newest.ok() && *newest);
  ASSERT_TRUE(manager->delete_entry((*newest)->id).ok());
  EXPECT_EQ(dictations_found(h.data_dir(), "roadmap"),
            (std::vector<std::string>{"second dictation about the roadmap"}));
  EXPECT_EQ(indexed_entries(db, "thi"), none);
}

// A history.db as the earlier build left it: opening it builds the index over every entry there,
// and leaves the entries, their number and the schema version as they were.
TEST(DictationSearch, AnExistingHistoryIsIndexedOnItsFirstOpen) {
  TempDir dir;
  fixture::write_history(dir.path());
  history::testing::RawDb db(dir.path() / "history.db");
  const auto before = db.rows("SELECT * FROM transcription_history ORDER BY id");
  ASSERT_EQ(before.size(), 6u);
  EXPECT_EQ(db.query_int("SELECT COUNT(*) FROM sqlite_master WHERE name = 'dictation_search'"), 0);

  open_history_as_the_application(dir.path());
  EXPECT_EQ(db.rows("SELECT * FROM transcription_history ORDER BY id"), before);
  EXPECT_EQ(db.query_int("PRAGMA user_version"), 5);
  EXPECT_EQ(indexed_entries(db, "pri"),
            (std::vector<std::string>{"raise prices by 100% next year", "raise prices by 1000 next year"}));
  EXPECT_EQ(dictations_found(dir.path(), "by 100"),
            (std::vector<std::string>{"raise prices by 100% next year", "raise prices by 1000 next year"}));

  // What any connection writes afterwards, this build or an earlier one, the triggers index.
  db.exec(
      "INSERT INTO transcription_history (file_name, timestamp, title, transcription_text) "
      "VALUES ('velto-9.wav', 1, 't', 'written by another build')");
  open_history_as_the_application(dir.path());
  EXPECT_EQ(indexed_entries(db, "oth"), (std::vector<std::string>{"written by another build"}));
}

TEST(DictationSearch, AQueryLongerThanTheBoundIsAToolErrorThatSaysSo) {
  TempDir dir;
  fixture::write_history(dir.path());
  std::string longest(kMaxDictationQueryCharacters, 'e');
  EXPECT_TRUE(call_tool(dir.path(), "search_dictations", json{{"query", longest}}).ok());
  // Characters, not bytes: 1,000 of two bytes each is not too long either.
  std::string accented;
  for (size_t i = 0; i < kMaxDictationQueryCharacters; ++i) accented += "é";
  EXPECT_TRUE(call_tool(dir.path(), "search_dictations", json{{"query", accented}}).ok());
  auto outcome = call_tool(dir.path(), "search_dictations", json{{"query", longest + "é"}});
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error,
            "The query has 1001 characters; search_dictations takes at most 1000. Search for a shorter part of it.");
}

TEST(DictationToolFiles, MissingOrForeignDatabase) {
  TempDir empty;
  EXPECT_EQ(call_tool(empty.path(), "search_dictations", json::object()).error, "No dictations yet on this computer.");
  TempDir odd;
  testing_support::write_file(odd.path() / "history.db", std::string(4096, 'z'));
  EXPECT_EQ(call_tool(odd.path(), "search_dictations", json::object()).error, "file is not a database");
}

}  // namespace
}  // namespace velto::mcp
