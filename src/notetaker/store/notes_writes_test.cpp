// Writes of the notes store on a real file: transcripts, people, deletions, folders.
#include "notetaker/store/notes_writes.h"

#include <gtest/gtest.h>

#include "notetaker/store/notes_fixture.h"
#include "notetaker/store/notes_query.h"
#include "support/temp_dir.h"

namespace velto::notes {
namespace {

using testing_support::TempDir;

// Each test works on its own store in its own directory. store_ is declared after dir_ and so is
// destroyed first, which releases the store before the directory object holding its file goes
// away.
class NotesWrites : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = open_notes_store(notes_db_path(dir_.path()));
    // A fatal failure here makes gtest skip the test body, so no test goes on to dereference an
    // empty store_.
    ASSERT_TRUE(opened.ok()) << opened.error();
    store_ = std::move(*opened);
  }
  std::string scalar(const std::string& sql) {
    return store_->locked([&](sqlite3* db) -> std::string {
      auto stmt = Statement::prepare(db, sql);
      if (!stmt) return "<" + stmt.error() + ">";
      auto row = stmt->step();
      return row.ok() && *row ? stmt->column_text(0) : "<none>";
    });
  }
  std::vector<std::string> ids_of(const std::vector<MeetingSummary>& list) {
    std::vector<std::string> ids;
    for (const auto& m : list) ids.push_back(m.id);
    return ids;
  }

  TempDir dir_;
  std::unique_ptr<NotesStore> store_;
};

TEST_F(NotesWrites, ReplaceSegmentsKeepsGivenOrderAndReindexes) {
  fixture::add_note(*store_, {.id = "n", .title = "Sync", .segments = {{"me", 0, 1, "old words"}}});
  // The input is out of time order and two segments share 500. Sorting by that number puts "first"
  // (100) ahead, and the tie keeps the given order: "second" stays before "third" although "third"
  // has the smaller end, 600 against 900.
  ASSERT_TRUE(replace_segments(*store_, "n", {{"them", 500, 900, "second"}, {"me", 100, 200, "first"}, {"me", 500, 600, "third"}}).ok());
  auto detail = load_meeting_detail(*store_, "n");
  ASSERT_TRUE(detail.ok() && *detail);
  std::vector<std::string> texts;
  for (const auto& s : (*detail)->segments) texts.push_back(s.text);
  EXPECT_EQ(texts, (std::vector<std::string>{"first", "second", "third"}));
  EXPECT_EQ(scalar("SELECT transcript FROM notes_fts WHERE meeting_id = 'n'"), "first second third");

  // Replacing with an empty list clears the transcript but must not drop the note from the index,
  // where the title stays searchable.
  ASSERT_TRUE(replace_segments(*store_, "n", {}).ok());
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM segments"), "0");
  // In SQL, NULL joined with || gives NULL, so "|Sync" also proves that the emptied transcript is
  // stored as empty text and not as NULL.
  EXPECT_EQ(scalar("SELECT transcript || '|' || title FROM notes_fts WHERE meeting_id = 'n'"), "|Sync");
}

TEST_F(NotesWrites, FailedReplaceKeepsPreviousTranscript) {
  fixture::add_note(*store_, {.id = "n", .title = "t", .segments = {{"me", 0, 1, "kept"}}});
  // A trigger makes the second insert fail half-way through.
  fixture::exec(*store_,
                "CREATE TRIGGER no_boom BEFORE INSERT ON segments WHEN NEW.text = 'boom' "
                "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  // "new" is accepted before "boom" is refused. RAISE(ABORT) undoes just the failing statement, so
  // "kept" can only come back if the whole replacement runs in one transaction that is rolled
  // back.
  Status s = replace_segments(*store_, "n", {{"me", 0, 1, "new"}, {"me", 2, 3, "boom"}});
  ASSERT_FALSE(s.ok());
  // The trigger's own text must reach the caller unchanged.
  EXPECT_EQ(s.error(), "refused");
  EXPECT_EQ(scalar("SELECT group_concat(text) FROM segments"), "kept");
  EXPECT_EQ(scalar("SELECT transcript FROM notes_fts"), "kept");
}

TEST_F(NotesWrites, PeopleOfOneNoteAreDeduplicatedByKey) {
  // The first two names share the key "alpha beta", and the first spelling supplies the shown
  // name. The blank text and "<>" name nobody and leave no row. The bare address is its own key
  // and gets the name "Gamma" from the part before the @.
  fixture::add_note(*store_, {.id = "n", .title = "t", .attendees = {"Alpha Beta", "ALPHA  BETA", "  ", "<>", "gamma@x.org"}});
  EXPECT_EQ(scalar("SELECT group_concat(person_key || '=' || name, '|') FROM (SELECT * FROM note_people ORDER BY person_key)"),
            "alpha beta=Alpha Beta|gamma@x.org=Gamma");
}

TEST_F(NotesWrites, ListMeetingsMatchesUserTextLiterally) {
  // The notes come in near pairs, so a search character acting as a wildcard would return one note
  // too many: an unescaped "50%" would also find "Up 500", and "a_b" would also find "axb".
  fixture::add_note(*store_, {.id = "pct", .title = "Up 50% on Q3", .started_at = 5});
  fixture::add_note(*store_, {.id = "fifty", .title = "Up 500 on Q3", .started_at = 4});
  fixture::add_note(*store_, {.id = "under", .title = "file a_b.txt", .started_at = 3});
  fixture::add_note(*store_, {.id = "axb", .title = "file axb.txt", .started_at = 2});
  fixture::add_note(*store_, {.id = "path", .title = "t", .started_at = 1, .summary = "saved to C:\\new\\x"});
  // "C:new" differs from the previous summary just by the backslash. If the backslash of the
  // search text were taken as an escape, "C:\new" would find this note instead.
  fixture::add_note(*store_, {.id = "other", .title = "t", .started_at = 0, .summary = "saved to C:new",
                              .segments = {{"me", 0, 1, "transcript only word zebra"}}});
  fixture::add_note(*store_, {.id = "people", .title = "x", .started_at = -1, .attendees = {"Zebra Person"}});
  struct Case {
    const char* search;
    std::vector<std::string> ids;
  } cases[] = {
      {"50%", {"pct"}},
      {"a_b", {"under"}},
      {"C:\\new", {"path"}},
      {"\\", {"path"}},
      {"ZEBRA", {"other"}},  // transcript, ASCII case ignored, attendees not searched
      {"'; DROP TABLE meetings; --", {}},
  };
  for (const auto& c : cases) {
    auto list = list_meetings(*store_, std::string(c.search));
    ASSERT_TRUE(list.ok()) << c.search << ": " << list.error();
    EXPECT_EQ(ids_of(*list), c.ids) << c.search;
  }
  // A search of white space alone counts as no search, so all seven notes come back, led by the
  // one with the highest start, 5.
  auto all = list_meetings(*store_, std::string(" \t "));
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->size(), 7u);
  EXPECT_EQ(all->front().id, "pct");
}

// Notes of one start come the last written first, searched or not.
TEST_F(NotesWrites, ListMeetingsOfOneStartListsTheLastWrittenFirst) {
  // The ids are written in neither rising nor falling order, so sorting by id in either direction
  // cannot produce the expected c, a, d, b.
  for (const char* id : {"b", "d", "a", "c"})
    fixture::add_note(*store_, {.id = id, .title = "Same call", .started_at = 7, .segments = {{"me", 0, 1, "same"}}});
  for (const std::optional<std::string>& search : {std::optional<std::string>(), std::optional<std::string>("same")}) {
    auto list = list_meetings(*store_, search);
    ASSERT_TRUE(list.ok()) << list.error();
    EXPECT_EQ(ids_of(*list), (std::vector<std::string>{"c", "a", "d", "b"})) << search.value_or("no search");
  }
}

TEST_F(NotesWrites, ListMeetingsStopsAt500Newest) {
  // The recursive query yields 1 to 503, each number serving as both id suffix and start. Keeping
  // the 500 newest leaves m503 down to m4 and drops m1, m2 and m3.
  fixture::exec(*store_,
                "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 503) "
                "INSERT INTO meetings (id, title, started_at, status) SELECT 'm' || i, 't', i, 'ready' FROM n;");
  auto list = list_meetings(*store_, std::nullopt);
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 500u);
  EXPECT_EQ(list->front().id, "m503");
  EXPECT_EQ(list->back().id, "m4");
}

TEST_F(NotesWrites, DeleteRemovesRowsThenAudio) {
  auto recordings = notes_recordings_dir(dir_.path());
  testing_support::write_file(recordings / "n" / "me.wav", "RIFF");
  fixture::add_note(*store_, {.id = "n", .title = "t", .attendees = {"Ann"}, .segments = {{"me", 0, 1, "x"}}});
  fixture::add_note(*store_, {.id = "keep", .title = "t"});
  ASSERT_TRUE(delete_note(*store_, "n", recordings).ok());
  EXPECT_FALSE(std::filesystem::exists(recordings / "n"));
  // The four counts are joined into one text: one meeting, no segments, no people, one index row.
  // Both ones belong to "keep", which shows that the delete is limited to the given id.
  EXPECT_EQ(scalar("SELECT (SELECT COUNT(*) FROM meetings) || (SELECT COUNT(*) FROM segments) || "
                   "(SELECT COUNT(*) FROM note_people) || (SELECT COUNT(*) FROM notes_fts)"),
            "1001");
  // Unknown ids and notes without audio succeed.
  EXPECT_TRUE(delete_note(*store_, "nope", recordings).ok());
}

TEST_F(NotesWrites, FailedDeleteKeepsTheNoteAndItsAudio) {
  auto recordings = notes_recordings_dir(dir_.path());
  testing_support::write_file(recordings / "n" / "me.wav", "RIFF");
  fixture::add_note(*store_, {.id = "n", .title = "t", .segments = {{"me", 0, 1, "x"}}});
  // The last of the four deletions fails: the earlier ones must not stay done.
  fixture::exec(*store_,
                "CREATE TRIGGER keep_meetings BEFORE DELETE ON meetings BEGIN SELECT RAISE(ABORT, 'locked note'); END;");
  Status s = delete_note(*store_, "n", recordings);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), "locked note");
  // The audio may go only after the rows are deleted for good. Removing it first would leave a
  // note whose recording is lost when the delete fails.
  EXPECT_TRUE(std::filesystem::exists(recordings / "n" / "me.wav"));
  // One segment and one index row remain, so the deletions made before the refused one were rolled
  // back.
  EXPECT_EQ(scalar("SELECT (SELECT COUNT(*) FROM segments) || (SELECT COUNT(*) FROM notes_fts)"), "11");
}

TEST_F(NotesWrites, DeleteNeverLeavesTheRecordingsFolder) {
  auto recordings = notes_recordings_dir(dir_.path());
  testing_support::write_file(dir_.path() / "notetaker" / "precious.txt", "x");
  testing_support::write_file(recordings / "a" / "b" / "me.wav", "x");
  // None of these ids is the plain name of a folder directly inside recordings: ".." and
  // "../precious.txt" climb out of it, "." and "" mean recordings itself, and "a/b" reaches a
  // nested folder. The calls still succeed, as for any unknown id, but the files must stay.
  for (const char* id : {"..", ".", "", "../precious.txt", "a/b"}) EXPECT_TRUE(delete_note(*store_, id, recordings).ok()) << id;
  EXPECT_TRUE(std::filesystem::exists(dir_.path() / "notetaker" / "precious.txt"));
  EXPECT_TRUE(std::filesystem::exists(recordings / "a" / "b" / "me.wav"));
}

TEST_F(NotesWrites, RenameTrimsAndReindexes) {
  fixture::add_note(*store_, {.id = "n", .title = "Old"});
  ASSERT_TRUE(rename_note(*store_, "n", "  Quarterly plan \n").ok());
  EXPECT_EQ(scalar("SELECT title FROM meetings"), "Quarterly plan");
  // Finding the note by a word of the new title shows that the index row was rewritten along with
  // the meetings row.
  EXPECT_EQ(scalar("SELECT meeting_id FROM notes_fts WHERE notes_fts MATCH 'quarterly'"), "n");
}

TEST_F(NotesWrites, Folders) {
  // A name that is blank after trimming is refused, and the refusal uses up no position: the first
  // real folder below still gets 0.
  EXPECT_EQ(create_folder(*store_, "  \t", 1).error(), kFolderNeedsName);
  // All three folders are created with the same number. The id is "f" plus that number, and an "x"
  // is appended for as long as the id is taken: f1000, f1000x, f1000xx.
  auto a = create_folder(*store_, " Clients ", 1000);
  auto b = create_folder(*store_, "Team", 1000);
  auto c = create_folder(*store_, "Misc", 1000);
  ASSERT_TRUE(a.ok() && b.ok() && c.ok());
  EXPECT_EQ(a->id, "f1000");
  EXPECT_EQ(b->id, "f1000x");
  EXPECT_EQ(c->id, "f1000xx");
  EXPECT_EQ(a->name, "Clients");
  // Each id is a prefix of the next, so ordering by id here equals creation order and the
  // positions must read 0,1,2.
  EXPECT_EQ(scalar("SELECT group_concat(position) FROM (SELECT position FROM folders ORDER BY id)"), "0,1,2");

  fixture::add_note(*store_, {.id = "n1", .title = "t"});
  fixture::add_note(*store_, {.id = "n2", .title = "t"});
  ASSERT_TRUE(move_note_to_folder(*store_, "n1", a->id).ok());
  ASSERT_TRUE(move_note_to_folder(*store_, "n2", a->id).ok());
  EXPECT_EQ(move_note_to_folder(*store_, "n2", std::string("nope")).error(), kFolderGone);
  // An empty id is an unknown folder, not a request to leave the folder; that is what std::nullopt
  // means further down.
  EXPECT_EQ(move_note_to_folder(*store_, "n2", std::string("")).error(), kFolderGone);
  EXPECT_EQ(rename_folder(*store_, "nope", "x").error(), kFolderGone);
  EXPECT_EQ(rename_folder(*store_, a->id, " ").error(), kFolderNeedsName);
  ASSERT_TRUE(rename_folder(*store_, a->id, "Customers").ok());

  auto list = list_folders(*store_);
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(list->total, 2u);
  ASSERT_EQ(list->folders.size(), 3u);
  EXPECT_EQ(list->folders[0].name, "Customers");
  // The count of 2 also proves that the two refused moves left n2 where it was.
  EXPECT_EQ(list->folders[0].count, 2u);

  ASSERT_TRUE(move_note_to_folder(*store_, "n2", std::nullopt).ok());
  ASSERT_TRUE(delete_folder(*store_, a->id).ok());
  // n2 left the folder by the move and n1 by the folder's deletion. Deleting a folder releases its
  // notes and does not delete them.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM meetings WHERE folder_id IS NULL"), "2");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM folders"), "2");
  // Deleting an unknown folder succeeds, while renaming one or moving a note into one reports
  // kFolderGone.
  EXPECT_TRUE(delete_folder(*store_, "unknown").ok());
}

}  // namespace
}  // namespace velto::notes
