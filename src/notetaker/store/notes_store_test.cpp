// Opening the notes database: schema, migration, fix-ups and index readiness, on real files.
#include "notetaker/store/notes_store.h"

#include <gtest/gtest.h>

#include "notetaker/store/notes_fixture.h"
#include "notetaker/store/notes_query.h"
#include "notetaker/store/notes_writes.h"
#include "support/temp_dir.h"

namespace velto::notes {
namespace {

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

  ASSERT_TRUE(store->close().ok());
  EXPECT_EQ(titles_in_copy_of(path, copy), "Kick-off, Budget");
  EXPECT_FALSE(std::filesystem::exists(path.string() + "-wal"));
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
