// Opening the notes database: schema, migration, fix-ups and index readiness, on real files.
#include "notetaker/store/notes_store.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "notetaker/store/notes_fixture.h"
#include "notetaker/store/notes_query.h"
#include "notetaker/store/notes_writes.h"
#include "support/eventually.h"
#include "support/small_disk.h"
#include "support/temp_dir.h"

namespace velto::notes {
namespace {

using testing_support::kPatience;
using testing_support::TempDir;

std::string query_text(sqlite3* db, const std::string& sql) {
  auto stmt = Statement::prepare(db, sql);
  EXPECT_TRUE(stmt.ok()) << sql << ": " << (stmt.ok() ? "" : stmt.error());
  if (!stmt) return "<error>";
  auto row = stmt->step();
  if (!row.ok() || !*row) return "<none>";
  return stmt->column_text(0);
}

SqliteDb raw_open(const std::filesystem::path& path) {
  auto db = open_database(path.string(), kNotesOpenFlags);
  EXPECT_TRUE(db.ok());
  return std::move(*db);
}

void raw_exec(sqlite3* db, const std::string& sql) {
  auto s = exec_batch(db, sql);
  ASSERT_TRUE(s.ok()) << sql << ": " << s.error();
}

std::unique_ptr<NotesStore> open_ok(const std::filesystem::path& path) {
  auto store = open_notes_store(path);
  EXPECT_TRUE(store.ok()) << (store.ok() ? "" : store.error());
  return store.ok() ? std::move(*store) : nullptr;
}

// A file as the first release wrote it: schema A only, user_version 0.
void write_version0_file(const std::filesystem::path& path, const std::string& extra_sql) {
  std::filesystem::create_directories(path.parent_path());
  auto db = raw_open(path);
  raw_exec(db.get(), kNotesSchemaA);
  raw_exec(db.get(), extra_sql);
}

// The notes database is never opened through a link planted at its name or at one of its
// journals' names, which the database library would follow and write through: the open fails
// naming the file, and what the link names (another program's database, or nothing) stays as it
// was. A data folder reached through a link opens as usual.
TEST(NotesStoreOpen, APlantedLinkAtTheDatabaseIsNeverWrittenThrough) {
  TempDir dir;
  const auto folder = dir.path() / "notetaker", path = folder / "notes.db";
  const auto other = dir.path() / "other.db", created = dir.path() / "created.db";
  for (const char* suffix : {"", "-wal", "-journal"}) {
    for (const auto& target : {other, created}) {
      SCOPED_TRACE(std::string("notes.db") + suffix + " -> " + target.filename().string());
      std::filesystem::remove_all(folder);
      std::filesystem::remove(created);
      std::filesystem::create_directories(folder);
      {
        auto db = raw_open(other);
        raw_exec(db.get(), "CREATE TABLE IF NOT EXISTS mine(x); DELETE FROM mine; INSERT INTO mine VALUES (1)");
      }
      const auto before = testing_support::read_file(other);
      std::filesystem::create_symlink(target, path.string() + suffix);
      auto store = open_notes_store(path);
      ASSERT_FALSE(store.ok());
      EXPECT_NE(store.error().find(path.string() + suffix), std::string::npos) << store.error();
      EXPECT_TRUE(testing_support::read_file(other) == before);
      EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(created)));
    }
  }
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(dir.path() / "elsewhere");
  std::filesystem::create_directory_symlink(dir.path() / "elsewhere", folder);
  EXPECT_TRUE(open_ok(path));
}

// A disk too full for a new notes database: opening fails with the reason and leaves no empty
// file for the next start to take for a database; the recordings folder it made may stay.
TEST(NotesStoreOpen, ADatabaseAFullDiskCannotMakeIsRemoved) {
  TempDir dir;
  std::string why;
  auto small = testing_support::SmallDisk::mount(dir.path() / "notetaker", 64 << 10, &why);
  if (!small) GTEST_SKIP() << why;
  const auto disk = small->folder();
  ASSERT_TRUE(small->fill());
  auto store = open_notes_store(disk / "notes.db");
  ASSERT_FALSE(store.ok());
  EXPECT_NE(store.error().find("full"), std::string::npos) << store.error();
  for (const char* name : {"notes.db", "notes.db-journal", "notes.db-wal", "notes.db-shm"})
    EXPECT_FALSE(std::filesystem::exists(disk / name)) << name;
}

TEST(NotesStoreOpen, NewDataFolderGetsCurrentSchema) {
  TempDir dir;
  auto path = notes_db_path(dir.path());
  auto store = open_ok(path);
  ASSERT_TRUE(store);
  EXPECT_TRUE(std::filesystem::is_directory(notes_recordings_dir(dir.path())));
  EXPECT_TRUE(store->search_index_ready());
  store->locked([](sqlite3* db) {
    EXPECT_EQ(query_text(db, "PRAGMA journal_mode"), "wal");
    EXPECT_EQ(query_text(db, "PRAGMA user_version"), "1");
    EXPECT_EQ(query_text(db, "PRAGMA foreign_keys"), "1");
    EXPECT_EQ(query_text(db,
                         "SELECT group_concat(name, ',') FROM (SELECT name FROM sqlite_master WHERE type IN "
                         "('table','index') AND name NOT LIKE 'sqlite_%' AND name NOT LIKE 'notes_fts_%' ORDER BY name)"),
              "folders,meetings,meetings_folder,meetings_started,note_people,note_people_key,notes_fts,segments,"
              "segments_meeting");
    EXPECT_EQ(query_text(db, "SELECT group_concat(name, ',') FROM pragma_table_info('meetings')"),
              "id,title,started_at,duration_ms,status,error,notice,calendar_event_id,join_url,attendees,summary,"
              "folder_id,source");
    return 0;
  });
  // Opening again changes nothing.
  store.reset();
  ASSERT_TRUE(open_ok(path));
}

TEST(NotesStoreOpen, Version0FileIsMigratedAndFixedUp) {
  TempDir dir;
  auto path = notes_db_path(dir.path());
  write_version0_file(path,
                      "ALTER TABLE meetings ADD COLUMN folder_id TEXT;"
                      "INSERT INTO meetings (id, title, started_at, status, notice) VALUES"
                      " ('wispr-42', 'a', 1, 'ready', NULL),"
                      " ('m1', 'b', 2, 'ready', 'Imported from notes.md'),"
                      " ('m2', 'c', 3, 'ready', 'imported FROM x.vtt'),"
                      " ('wispr-7', 'd', 4, 'ready', 'Imported from notes.md'),"
                      " ('m3', 'e', 5, 'ready', 'Only your microphone was recorded');"
                      "UPDATE meetings SET folder_id = 'keep' WHERE id = 'm1';");
  auto store = open_ok(path);
  ASSERT_TRUE(store);
  store->locked([](sqlite3* db) {
    EXPECT_EQ(query_text(db, "PRAGMA user_version"), "1");
    EXPECT_EQ(query_text(db, "SELECT group_concat(id || '=' || source, ' ') FROM (SELECT * FROM meetings ORDER BY id)"),
              "m1=file m2=file m3=velto wispr-42=wispr wispr-7=wispr");
    EXPECT_EQ(query_text(db, "SELECT folder_id FROM meetings WHERE id = 'm1'"), "keep");
    // folder_id was there already: exactly one of it.
    EXPECT_EQ(query_text(db, "SELECT COUNT(*) FROM pragma_table_info('meetings') WHERE name = 'folder_id'"), "1");
    return 0;
  });
  // Five notes, no full-text rows: the index has to be built.
  EXPECT_FALSE(store->search_index_ready());
}

TEST(NotesStoreOpen, FailedMigrationLeavesVersion0ForTheNextTry) {
  TempDir dir;
  auto path = notes_db_path(dir.path());
  // A table squatting on an index name makes the second schema batch fail.
  write_version0_file(path, "CREATE TABLE note_people_key (x); INSERT INTO meetings (id, title, started_at, status) VALUES ('m', 't', 1, 'ready');");
  auto store = open_notes_store(path);
  ASSERT_FALSE(store.ok());
  EXPECT_NE(store.error().find("note_people_key"), std::string::npos) << store.error();
  {
    auto db = raw_open(path);
    EXPECT_EQ(query_text(db.get(), "PRAGMA user_version"), "0");
    EXPECT_EQ(query_text(db.get(), "SELECT COUNT(*) FROM pragma_table_info('meetings') WHERE name IN ('folder_id','source')"), "0");
    EXPECT_EQ(query_text(db.get(), "SELECT COUNT(*) FROM sqlite_master WHERE name = 'folders'"), "0");
    raw_exec(db.get(), "DROP TABLE note_people_key");
  }
  ASSERT_TRUE(open_ok(path));
}

TEST(NotesStoreOpen, NewerVersionIsUsedWithoutMigration) {
  TempDir dir;
  auto path = notes_db_path(dir.path());
  open_ok(path).reset();
  {
    auto db = raw_open(path);
    raw_exec(db.get(), "PRAGMA user_version = 2; INSERT INTO meetings (id, title, started_at, status) VALUES ('wispr-1', 't', 1, 'ready');");
  }
  auto store = open_ok(path);
  ASSERT_TRUE(store);
  store->locked([](sqlite3* db) {
    EXPECT_EQ(query_text(db, "PRAGMA user_version"), "2");
    EXPECT_EQ(query_text(db, "SELECT source FROM meetings"), "wispr");
    return 0;
  });
  EXPECT_FALSE(store->search_index_ready());
}

TEST(NotesStoreOpen, PeopleBackfillAlsoMakesThemSearchable) {
  TempDir dir;
  auto path = notes_db_path(dir.path());
  open_ok(path).reset();
  {
    auto db = raw_open(path);
    raw_exec(db.get(),
             "INSERT INTO meetings (id, title, started_at, status, attendees) VALUES"
             " ('a', 'Sync', 1, 'ready', '[\"Ann Lee\",\"Bob <bob@x.org>\"]'),"
             " ('b', 'Other', 2, 'ready', 'not json');"
             "INSERT INTO notes_fts (meeting_id, title, people, summary, transcript) VALUES"
             " ('a', 'Sync', '', '', ''), ('b', 'Other', '', '', '');");
  }
  auto store = open_ok(path);
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->search_index_ready());
  store->locked([](sqlite3* db) {
    EXPECT_EQ(query_text(db, "SELECT group_concat(person_key, '|') FROM (SELECT person_key FROM note_people ORDER BY person_key)"),
              "ann lee|bob");
    EXPECT_EQ(query_text(db, "SELECT COUNT(*) FROM note_people WHERE meeting_id = 'b'"), "0");
    EXPECT_EQ(query_text(db, "SELECT COUNT(*) FROM notes_fts WHERE meeting_id = 'a'"), "1");
    return 0;
  });
  NoteQuery q;
  q.search = "bob";
  auto page = query_notes(*store, q);
  ASSERT_TRUE(page.ok()) << page.error();
  ASSERT_EQ(page->total, 1u);
  EXPECT_EQ(page->rows[0].id, "a");
}

TEST(NotesStoreOpen, ReadinessComparesRowCountsOnly) {
  TempDir dir;
  auto path = notes_db_path(dir.path());
  open_ok(path).reset();
  {
    auto db = raw_open(path);
    raw_exec(db.get(),
             "INSERT INTO meetings (id, title, started_at, status) VALUES ('a', 't', 1, 'ready'), ('b', 't', 2, 'ready'), ('c', 't', 3, 'ready');"
             "INSERT INTO notes_fts (meeting_id, title, people, summary, transcript) VALUES ('a','','','',''), ('zz','','','','');");
  }
  auto store = open_ok(path);
  ASSERT_TRUE(store);
  EXPECT_FALSE(store->search_index_ready());
  {
    auto db = raw_open(path);
    raw_exec(db.get(), "INSERT INTO notes_fts (meeting_id, title, people, summary, transcript) VALUES ('yy','','','','');");
  }
  EXPECT_TRUE(open_ok(path)->search_index_ready());
}

TEST(NotesStoreOpen, BackfillIndexesMissingNotesAndDropsVanishedOnes) {
  TempDir dir;
  auto path = notes_db_path(dir.path());
  open_ok(path).reset();
  {
    auto db = raw_open(path);
    raw_exec(db.get(),
             "INSERT INTO meetings (id, title, started_at, status) VALUES ('a', 'Roadmap', 1, 'ready'), ('b', 'Hiring', 2, 'ready');"
             "INSERT INTO segments (meeting_id, speaker, start_ms, end_ms, text) VALUES ('b', 'me', 0, 1, 'candidate pipeline');"
             "INSERT INTO notes_fts (meeting_id, title, people, summary, transcript) VALUES ('gone','','','','');");
  }
  auto store = open_ok(path);
  ASSERT_TRUE(store);
  ASSERT_FALSE(store->search_index_ready());
  auto indexed = backfill_search_index(*store);
  ASSERT_TRUE(indexed.ok()) << indexed.error();
  EXPECT_EQ(*indexed, 2u);
  EXPECT_TRUE(store->search_index_ready());
  store->locked([](sqlite3* db) {
    EXPECT_EQ(query_text(db, "SELECT group_concat(meeting_id, ',') FROM (SELECT meeting_id FROM notes_fts ORDER BY meeting_id)"), "a,b");
    EXPECT_EQ(query_text(db, "SELECT meeting_id FROM notes_fts WHERE notes_fts MATCH 'pipeline'"), "b");
    return 0;
  });
}

// Full-text rows not at their notes' rowids, and rows of one note beyond the first: 0 and 0 when
// every note has exactly one row, at its place.
std::string misplaced_and_extra_rows(NotesStore& store) {
  return store.locked([](sqlite3* db) {
    return query_text(db,
                      "SELECT (SELECT COUNT(*) FROM notes_fts f LEFT JOIN meetings m ON m.rowid = f.rowid"
                      " WHERE m.id IS NOT f.meeting_id) || ' ' ||"
                      " ((SELECT COUNT(*) FROM notes_fts) - (SELECT COUNT(DISTINCT meeting_id) FROM notes_fts))");
  });
}

std::vector<std::string> found_ids(NotesStore& store, const char* text) {
  NoteQuery q;
  q.search = text;
  auto page = query_notes(store, q);
  EXPECT_TRUE(page.ok()) << text << ": " << (page.ok() ? "" : page.error());
  std::vector<std::string> out;
  if (page.ok())
    for (const auto& r : page->rows) out.push_back(r.id + (r.snippet ? ":" + *r.snippet : ""));
  return out;
}

// A file as the earlier build indexed it: each row at the next free rowid, a re-index moving it
// up, so that c's row lands on a's rowid, b's on c's and a's on no note's.
void write_rows_wherever_they_fell(const std::filesystem::path& path) {
  open_ok(path).reset();
  auto db = raw_open(path);
  auto index_of = [](const std::string& id) {
    return "DELETE FROM notes_fts WHERE meeting_id = '" + id +
           "';"
           "INSERT INTO notes_fts (meeting_id, title, people, summary, transcript) SELECT m.id, m.title, '', "
           "COALESCE(m.summary, ''), COALESCE((SELECT group_concat(text, ' ') FROM segments WHERE meeting_id = m.id), "
           "'') "
           "FROM meetings m WHERE m.id = '" +
           id + "';";
  };
  raw_exec(db.get(),
           "INSERT INTO meetings (id, title, started_at, status) VALUES ('a', 'Roadmap', 3, 'ready'),"
           " ('b', 'Hiring', 2, 'ready'), ('c', 'Retro', 1, 'ready');"
           "INSERT INTO segments (meeting_id, speaker, start_ms, end_ms, text) VALUES"
           " ('a', 'me', 0, 1, 'the launch budget'), ('b', 'me', 0, 1, 'budget for hiring'),"
           " ('c', 'me', 0, 1, 'what went well with the budget');");
  raw_exec(db.get(), index_of("c") + index_of("a") + index_of("b") + index_of("a"));
}

TEST(NotesStoreOpen, RowsWrittenWhereverTheyFellArePutInPlaceByTheUpkeep) {
  // The upkeep alone moves c's row off a's place itself; after a rename, the rename did.
  for (bool rename_first : {false, true}) {
    SCOPED_TRACE(rename_first ? "renamed first" : "upkeep alone");
    TempDir dir;
    auto path = notes_db_path(dir.path());
    write_rows_wherever_they_fell(path);
    auto store = open_ok(path);
    ASSERT_TRUE(store);
    EXPECT_TRUE(store->search_index_ready());
    EXPECT_FALSE(store->search_index_placed());
    EXPECT_EQ(misplaced_and_extra_rows(*store), "3 0");
    const std::vector<std::string> budget = found_ids(*store, "budget");
    EXPECT_EQ(budget.size(), 3u);

    if (rename_first) {
      // A rename while the rows are out of place: c's row, on a's place, moves out of the way.
      ASSERT_TRUE(rename_note(*store, "a", "Roadmap").ok());
      EXPECT_EQ(misplaced_and_extra_rows(*store), "2 0");
      EXPECT_EQ(found_ids(*store, "budget"), budget);
    }
    auto indexed = backfill_search_index(*store);
    ASSERT_TRUE(indexed.ok()) << indexed.error();
    EXPECT_EQ(*indexed, rename_first ? 2u : 3u);
    EXPECT_TRUE(store->search_index_placed());
    EXPECT_EQ(misplaced_and_extra_rows(*store), "0 0");
    EXPECT_EQ(found_ids(*store, "budget"), budget);
    EXPECT_EQ(found_ids(*store, "well"), (std::vector<std::string>{"c:what went \x02well\x03 with the budget"}));
    store.reset();
    auto reopened = open_ok(path);
    ASSERT_TRUE(reopened);
    EXPECT_TRUE(reopened->search_index_placed());
  }
}

TEST(NotesStoreOpen, WritesKeepEveryRowAtItsPlace) {
  TempDir dir;
  auto path = notes_db_path(dir.path());
  auto store = open_ok(path);
  ASSERT_TRUE(store);
  const std::vector<std::pair<const char*, std::function<void()>>> steps = {
      {"three notes",
       [&] {
         for (const char* id : {"a", "b", "c"})
           fixture::add_note(*store,
                             {.id = id, .title = std::string("Note ") + id, .segments = {{"me", 0, 1, "budget"}}});
       }},
      {"rename", [&] { ASSERT_TRUE(rename_note(*store, "a", "First").ok()); }},
      {"transcript",
       [&] {
         ASSERT_TRUE(replace_segments(*store, "b", {{"me", 0, 1, "new budget"}}).ok());
       }},
      {"delete the newest", [&] { ASSERT_TRUE(delete_note(*store, "c", dir.path() / "recordings").ok()); }},
      {"a note after it",
       [&] {
         fixture::add_note(*store, {.id = "d", .title = "Later", .segments = {{"me", 0, 1, "budget"}}});
       }},
      {"delete the oldest", [&] { ASSERT_TRUE(delete_note(*store, "a", dir.path() / "recordings").ok()); }},
  };
  for (const auto& [name, step] : steps) {
    step();
    EXPECT_EQ(misplaced_and_extra_rows(*store), "0 0") << name;
    auto state = store->locked([](sqlite3* db) { return measure_search_index(db); });
    ASSERT_TRUE(state.ok());
    EXPECT_TRUE(state->ready && state->placed) << name;
  }
  // Both start at 0: the one written last comes first.
  EXPECT_EQ(found_ids(*store, "budget"), (std::vector<std::string>{"d:\x02"
                                                                   "budget\x03",
                                                                   "b:new \x02"
                                                                   "budget\x03"}));
}

TEST(NotesStoreOpen, ForeignKeysAreEnforced) {
  TempDir dir;
  auto store = open_ok(notes_db_path(dir.path()));
  ASSERT_TRUE(store);
  // A segment needs its note.
  Status orphan = replace_segments(*store, "missing", {{"me", 0, 1, "hello"}});
  EXPECT_FALSE(orphan.ok());
  fixture::add_note(*store, {.id = "n", .title = "t", .segments = {{"me", 0, 1, "hi"}}});
  fixture::exec(*store, "DELETE FROM meetings WHERE id = 'n'");
  store->locked([](sqlite3* db) {
    EXPECT_EQ(query_text(db, "SELECT COUNT(*) FROM segments"), "0");
    return 0;
  });
}

TEST(NotesStoreOpen, UnusableLocationIsAnError) {
  TempDir dir;
  testing_support::write_file(dir.path() / "notetaker", "a file where the folder should be");
  auto store = open_notes_store(notes_db_path(dir.path()));
  EXPECT_FALSE(store.ok());
}

// What a copy of notes.db alone holds, without its write-ahead log: the user is told the notes
// live in that one file, and a backup of it is all some users keep.
std::string titles_in_copy_of(const std::filesystem::path& db, const std::filesystem::path& copy) {
  std::filesystem::remove(copy);
  std::filesystem::copy_file(db, copy);
  auto opened = open_database(copy.string(), SQLITE_OPEN_READONLY);
  if (!opened) return "<" + opened.error() + ">";
  auto stmt = Statement::prepare(opened->get(),
                                 "SELECT group_concat(title, ', ') FROM (SELECT title FROM meetings ORDER BY id)");
  if (!stmt) return "<" + stmt.error() + ">";
  auto row = stmt->step();
  if (!row.ok() || !*row) return "<none>";
  return stmt->column_text(0);
}

// Stops one thread in the middle of its reading: every connection opened while the gate exists
// gets a progress handler, which holds the chosen thread once its connection is inside a read
// transaction, until the gate opens.
class ReadGate {
 public:
  ReadGate() {
    instance_ = this;
    sqlite3_auto_extension(reinterpret_cast<void (*)()>(&install));
  }
  ~ReadGate() {
    open();
    sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(&install));
    instance_ = nullptr;
  }
  // Called by the thread to hold.
  void hold_this_thread() {
    std::lock_guard lock(mu_);
    held_ = std::this_thread::get_id();
  }
  bool wait_until_held() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kPatience, [&] { return holding_; });
  }
  // The connection the thread was held on.
  sqlite3* held_on() {
    std::lock_guard lock(mu_);
    return held_db_;
  }
  void open() {
    std::lock_guard lock(mu_);
    opened_ = true;
    cv_.notify_all();
  }

 private:
  static int install(sqlite3* db, char**, const sqlite3_api_routines*) {
    sqlite3_progress_handler(db, 1, &on_progress, db);
    return SQLITE_OK;
  }
  static int on_progress(void* db) {
    ReadGate* gate = instance_;
    if (!gate || sqlite3_txn_state(static_cast<sqlite3*>(db), "main") != SQLITE_TXN_READ) return 0;
    std::unique_lock lock(gate->mu_);
    if (gate->opened_ || gate->held_ != std::this_thread::get_id()) return 0;
    gate->holding_ = true;
    gate->held_db_ = static_cast<sqlite3*>(db);
    gate->cv_.notify_all();
    gate->cv_.wait(lock, [&] { return gate->opened_; });
    return 0;
  }

  static inline ReadGate* instance_ = nullptr;
  std::mutex mu_;
  std::condition_variable cv_;
  std::thread::id held_;
  sqlite3* held_db_ = nullptr;
  bool holding_ = false;
  bool opened_ = false;
};

std::vector<std::string> titles(const Result<NotePage>& page) {
  std::vector<std::string> out;
  if (page.ok())
    for (const auto& row : page->rows) out.push_back(row.title);
  return out;
}

TEST(NotesStoreReads, WritesGoThroughWhileASearchIsUnderWay) {
  ReadGate gate;
  TempDir dir;
  auto store = open_ok(notes_db_path(dir.path()));
  ASSERT_TRUE(store);
  fixture::add_note(
      *store,
      {.id = "a", .title = "Budget review", .started_at = 2000, .segments = {{"me", 0, 1, "the budget is approved"}}});
  fixture::add_note(
      *store,
      {.id = "b", .title = "Hiring sync", .started_at = 1000, .segments = {{"me", 0, 1, "budget for two engineers"}}});
  NoteQuery budget;
  budget.search = "budget";
  // A connection reads the schema in a transaction of its own the first time it is used: this
  // search does that, so the held one is stopped inside the reading of the notes themselves.
  ASSERT_TRUE(query_notes(*store, budget).ok());

  std::promise<Result<NotePage>> searched;
  std::thread search([&] {
    gate.hold_this_thread();
    searched.set_value(query_notes(*store, budget));
  });
  ASSERT_TRUE(gate.wait_until_held());

  // Each write a user or a meeting makes while the search is stopped inside its reading.
  const std::vector<std::pair<const char*, std::function<Status()>>> writes = {
      {"rename", [&] { return rename_note(*store, "a", "Budget plan"); }},
      {"a meeting's transcript",
       [&] {
         return replace_segments(*store, "a", {{"me", 0, 1, "a new budget line"}});
       }},
      {"delete", [&] { return delete_note(*store, "b", dir.path() / "recordings"); }},
  };
  for (const auto& [name, write] : writes) {
    auto done = std::async(std::launch::async, write);
    const bool finished = done.wait_for(kPatience) == std::future_status::ready;
    EXPECT_TRUE(finished) << name << " waited for the search";
    if (!finished) gate.open();
    Status s = done.get();
    EXPECT_TRUE(s.ok()) << name << ": " << s.error();
  }
  gate.open();
  search.join();

  // The search read one state of the file, the one before the writes, whole.
  Result<NotePage> during = searched.get_future().get();
  ASSERT_TRUE(during.ok()) << during.error();
  EXPECT_EQ(during->total, 2u);
  EXPECT_EQ(titles(during), (std::vector<std::string>{"Budget review", "Hiring sync"}));
  // The next one sees them all.
  Result<NotePage> after = query_notes(*store, budget);
  ASSERT_TRUE(after.ok()) << after.error();
  EXPECT_EQ(after->total, 1u);
  EXPECT_EQ(titles(after), (std::vector<std::string>{"Budget plan"}));
  ASSERT_EQ(after->rows.size(), 1u);
  EXPECT_EQ(after->rows[0].snippet, std::nullopt);
}

// Where WAL cannot be had (some shared folders), a reader of its own would make a write fail as
// busy: such a store reads on its one connection, and the write waits its turn instead.
TEST(NotesStoreReads, WithoutWalAWriteWaitsForTheSearchAndThenGoesThrough) {
  ReadGate gate;
  TempDir dir;
  const auto path = notes_db_path(dir.path());
  open_ok(path).reset();
  auto db = raw_open(path);
  raw_exec(db.get(), "PRAGMA journal_mode = DELETE");
  NotesStore store(std::move(db), true, true);
  fixture::add_note(store, {.id = "a", .title = "Budget review", .segments = {{"me", 0, 1, "the budget"}}});
  NoteQuery budget;
  budget.search = "budget";
  ASSERT_TRUE(query_notes(store, budget).ok());

  std::promise<Result<NotePage>> searched;
  std::thread search([&] {
    gate.hold_this_thread();
    searched.set_value(query_notes(store, budget));
  });
  ASSERT_TRUE(gate.wait_until_held());
  auto renamed = std::async(std::launch::async, [&] { return rename_note(store, "a", "Budget plan"); });
  gate.open();
  search.join();
  Status s = renamed.get();
  EXPECT_TRUE(s.ok()) << s.error();
  EXPECT_TRUE(searched.get_future().get().ok());
  EXPECT_EQ(titles(query_notes(store, budget)), (std::vector<std::string>{"Budget plan"}));
  // The search read on the store's own connection.
  EXPECT_EQ(gate.held_on(), store.locked([](sqlite3* own) { return own; }));
}

TEST(NotesStoreFile, TheFileAloneHoldsTheNotesAfterACheckpointAndAfterClose) {
  TempDir dir;
  const auto path = notes_db_path(dir.path());
  const auto copy = dir.path() / "backup.db";
  auto store = open_ok(path);
  ASSERT_TRUE(store);
  fixture::add_note(*store, {.id = "a", .title = "Kick-off", .started_at = 1000});
  ASSERT_TRUE(store->checkpoint().ok());
  EXPECT_EQ(titles_in_copy_of(path, copy), "Kick-off");

  // A reader in the middle of a query (the MCP server) holds the checkpoint back without
  // failing it; the file catches up once the reader is done.
  auto reader = raw_open(path);
  raw_exec(reader.get(), "BEGIN; SELECT count(*) FROM meetings;");
  fixture::add_note(*store, {.id = "b", .title = "Budget", .started_at = 2000});
  EXPECT_TRUE(store->checkpoint().ok());
  raw_exec(reader.get(), "COMMIT;");
  reader.reset();

  // Searches leave their readers open for the next ones; closing closes them too.
  NoteQuery search;
  search.search = "budget";
  ASSERT_TRUE(query_notes(*store, search).ok());
  ASSERT_TRUE(list_people(*store).ok());

  ASSERT_TRUE(store->close().ok());
  EXPECT_EQ(titles_in_copy_of(path, copy), "Kick-off, Budget");
  EXPECT_FALSE(std::filesystem::exists(path.string() + "-wal"));
  auto searched = query_notes(*store, search);
  ASSERT_FALSE(searched.ok());
  EXPECT_EQ(searched.error(), kNotesClosed);
  // Once closed, the store answers that it is, and writes nothing.
  Status renamed = rename_note(*store, "a", "Renamed");
  ASSERT_FALSE(renamed.ok());
  EXPECT_EQ(renamed.error(), kNotesClosed);
  EXPECT_EQ(renamed.code(), ErrorCode::Unavailable);
  EXPECT_TRUE(store->checkpoint().ok());
  EXPECT_TRUE(store->close().ok());
  EXPECT_EQ(titles_in_copy_of(path, copy), "Kick-off, Budget");
}

}  // namespace
}  // namespace velto::notes
