// The tokens counted for a search against the tokens the notes index itself holds for the same
// text, on a real notes file.
#include "notetaker/store/index_tokens.h"

#include <gtest/gtest.h>

#include "notetaker/store/notes_fixture.h"
#include "notetaker/store/sqlite_handle.h"
#include "support/temp_dir.h"

namespace velto::notes {
namespace {

// Saves each text as the title of its own note, then compares the computed count with the number
// of tokens stored in the index for that title.
TEST(IndexTokens, CountsWhatTheIndexHoldsForTheText) {
  testing_support::TempDir dir;
  auto store = open_notes_store(notes_db_path(dir.path()));
  ASSERT_TRUE(store.ok()) << store.error();
  // Covers repeated tokens, punctuation inside and around words, non-Latin script and texts with
  // no token. The accent's literal is broken before "b" because a hex escape would otherwise take
  // that letter as another digit.
  const std::string texts[] = {"budget",
                               "a.a.a.a",
                               "meeting-meeting-meeting",
                               "2026-11-03",
                               "ann.lee@example.com",
                               "https://meet.example/abc-defg?x=1",
                               "don't",
                               "Élan_vital",
                               "日本語",
                               "--",
                               "",
                               "a\xCC\x81"
                               "b",  // a combining accent stays inside its word
                               "\xE2\x80\x94"
                               "x"
                               "\xE2\x80\x94",
                               "x\xE2\x80\x94y\xC2\xB7z"};
  // Raised before each insert, so the same value names the note again in the query below.
  int i = 0;
  for (const auto& text : texts) {
    fixture::add_note(**store, {.id = "n" + std::to_string(++i), .title = text});
    auto counted = (*store)->locked([&](sqlite3* db) { return count_index_tokens(db, text); });
    ASSERT_TRUE(counted.ok()) << text << ": " << counted.error();
    // What the index wrote for the title of that note.
    const int64_t held = (*store)->locked([&](sqlite3* db) {
      // An instance table has one row per occurrence, so "a.a.a.a" counts four times rather than
      // as one distinct term. IF NOT EXISTS is there because this runs once per text.
      EXPECT_TRUE(
          exec_batch(db, "CREATE VIRTUAL TABLE IF NOT EXISTS temp.words USING fts5vocab(main, notes_fts, instance)")
              .ok());
      // The column filter leaves out tokens from the note's other indexed columns.
      auto stmt = Statement::prepare(db,
                                     "SELECT COUNT(*) FROM temp.words WHERE col = 'title' AND doc = "
                                     "(SELECT rowid FROM notes_fts WHERE meeting_id = ?1)");
      EXPECT_TRUE(stmt.ok() && stmt->bind_text(1, "n" + std::to_string(i)).ok() && stmt->step().ok());
      // No count equals -1, so a failed prepare also fails the comparison.
      return stmt.ok() ? stmt->column_int(0) : -1;
    });
    EXPECT_EQ(static_cast<int64_t>(*counted), held) << text;
  }
  // Punctuation and spaces separate alike: a, b, c and d.
  auto many = (*store)->locked([](sqlite3* db) { return count_index_tokens(db, "a.b-c d"); });
  ASSERT_TRUE(many.ok());
  EXPECT_EQ(*many, 4u);
}

}  // namespace
}  // namespace velto::notes
