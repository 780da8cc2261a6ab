// velto_snippet against FTS5's own snippet(): the same text for every row, query and width, over
// generated rows whose words repeat, overlap as prefixes and phrases, and stand in sentences.
#include "notetaker/store/notes_snippet.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "notetaker/store/sqlite_handle.h"

namespace velto::notes {
namespace {

// Picked so that terms collide: "al"* hits "alpha", "al" and "alps", "be"* hits "beta" and "be",
// and the table's tokenizer folds "Gamma" to "gamma" and "élan" to "elan".
const char* const kWords[] = {"alpha", "al", "alps", "beta", "be", "gamma", "Gamma", "élan", "elan", "delta", "x"};
// ". ", ": " and ".\n" make the next word start a sentence; a bare "." or ":" only splits tokens,
// as no white space follows it.
const char* const kGaps[] = {" ", " ", " ", "  ", ". ", ": ", ", ", ".\n", " - ", "\t", ":", "."};

std::string random_text(std::mt19937& rng, int max_words) {
  std::string text = rng() % 4 == 0 ? " " : "";
  // Zero words is a valid draw, so some columns are empty or hold a single space.
  const int n = static_cast<int>(rng() % static_cast<unsigned>(max_words + 1));
  for (int i = 0; i < n; ++i) {
    text += kWords[rng() % std::size(kWords)];
    text += kGaps[rng() % std::size(kGaps)];
  }
  return text;
}

std::string random_query(std::mt19937& rng) {
  const char* const terms[] = {"\"alpha\"", "\"al\"*",        "\"be\"*",         "\"beta\"",  "\"gamma\"",
                               "\"elan\"*", "\"alpha beta\"", "\"beta gamma\"*", "\"delta\"", "\"x\""};
  std::string query;
  const int n = 1 + static_cast<int>(rng() % 4);
  for (int i = 0; i < n; ++i) {
    // A plain space between terms is FTS5's implicit AND. Terms can repeat, which gives several
    // phrases hits at the same token.
    if (i) query += rng() % 3 == 0 ? " OR " : " ";
    query += terms[rng() % std::size(terms)];
  }
  return query;
}

// The first result column of each row, with `match` bound to ?1. NULL becomes "<null>" so that it
// can't compare equal to an empty snippet.
std::vector<std::string> column(sqlite3* db, const std::string& sql, const std::string& match) {
  auto stmt = Statement::prepare(db, sql);
  EXPECT_TRUE(stmt.ok()) << sql << ": " << (stmt.ok() ? "" : stmt.error());
  std::vector<std::string> out;
  // EXPECT_TRUE records the failure and carries on, so an unprepared statement has to be left
  // here.
  if (!stmt.ok()) return out;
  EXPECT_TRUE(stmt->bind_text(1, match).ok());
  for (;;) {
    auto row = stmt->step();
    EXPECT_TRUE(row.ok()) << sql << " " << match << ": " << (row.ok() ? "" : row.error());
    if (!row.ok() || !*row) return out;
    out.push_back(stmt->is_null(0) ? "<null>" : stmt->column_text(0));
  }
}

class Snippets : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = open_database(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    ASSERT_TRUE(opened.ok());
    db_ = std::move(*opened);
    ASSERT_TRUE(register_snippet_function(db_.get()).ok());
    ASSERT_TRUE(exec_batch(db_.get(),
                           "CREATE VIRTUAL TABLE t USING fts5(id UNINDEXED, a, b, c,"
                           " tokenize = 'unicode61 remove_diacritics 2')")
                    .ok());
  }

  void insert(const std::string& a, const std::string& b, const std::string& c) {
    auto stmt = Statement::prepare(db_.get(), "INSERT INTO t (id, a, b, c) VALUES ('n', ?1, ?2, ?3)");
    ASSERT_TRUE(stmt.ok());
    ASSERT_TRUE(stmt->bind_all({a, b, c}).ok());
    ASSERT_TRUE(stmt->run().ok());
  }

  // Both functions' answers for every row the query matches, in rowid order.
  void expect_same(const std::string& match, int col, int width, const std::string& marks) {
    // `marks` is pasted in as SQL source, three comma-separated expressions, which lets a caller
    // pass char(2) as well as a quoted literal.
    const std::string args = "(t, " + std::to_string(col) + ", " + marks + ", " + std::to_string(width) + ")";
    const std::string tail = " FROM t WHERE t MATCH ?1 ORDER BY rowid";
    auto builtin = column(db_.get(), "SELECT snippet" + args + tail, match);
    auto ours = column(db_.get(), "SELECT velto_snippet" + args + tail, match);
    // Whole vectors are compared, so a missing row fails too. ASSERT leaves only this helper; the
    // calling loop goes on.
    ASSERT_EQ(ours, builtin) << "query " << match << ", column " << col << ", width " << width;
  }

  SqliteDb db_;
};

TEST_F(Snippets, GeneratedRowsReadAsFts5ReadsThem) {
  std::mt19937 rng(2024);
  for (int round = 0; round < 30; ++round) {
    ASSERT_TRUE(exec_batch(db_.get(), "DELETE FROM t").ok());
    for (int r = 0; r < 12; ++r) insert(random_text(rng, 4), random_text(rng, 12), random_text(rng, 80));
    for (int q = 0; q < 12; ++q) {
      const std::string match = random_query(rng);
      // Width 1 at the start of a column gives a range ending at 0, which the highlighter takes as
      // no range.
      for (int width : {1, 3, 14, 40}) expect_same(match, -1, width, "'[', ']', '…'");
      // Column 0 is the UNINDEXED id: it has no hits, so its snippet is unmarked text.
      expect_same(match, static_cast<int>(rng() % 4), 6, "'[', ']', '…'");
      expect_same(match, -1, 14, "char(2), char(3), '…'");
    }
  }
}

TEST_F(Snippets, EdgesOfTheText) {
  // Hits at the very start and end, a phrase cut by the window, a long run of one word, an empty
  // column beside a full one, and a query repeating one word.
  insert("", "alpha", "alpha beta " + std::string(30, ' ') + "gamma. delta: alpha");
  std::string run;
  // Words 0, 7, 14 and so on are "beta.", so sentences start at tokens 0, 1, 8, 15.
  for (int i = 0; i < 300; ++i) run += i % 7 ? "alpha " : "beta. ";
  insert("beta gamma", "", run);
  insert("x", "x x x", "alpha beta gamma delta alpha beta gamma delta");
  // Three equal terms are three phrases: one "alpha" scores 3000 but gets one pair of marks.
  for (const char* match : {"\"alpha\"", "\"alpha\" \"alpha\" \"alpha\"", "\"beta gamma\"", "\"x\" OR \"gamma\"",
                            "\"al\"* \"be\"*", "\"delta\" OR \"alpha beta\""}) {
    for (int width : {1, 2, 5, 14, 64}) expect_same(match, -1, width, "'[', ']', '…'");
    for (int col : {0, 1, 2, 3}) expect_same(match, col, 4, "'<b>', '</b>', '...'");
  }
}

}  // namespace
}  // namespace velto::notes
