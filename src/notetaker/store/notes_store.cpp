#include "notetaker/store/notes_store.h"

#include <system_error>
#include <utility>
#include <vector>

#include "logging/log.h"
#include "notetaker/store/log_target.h"
#include "notetaker/store/notes_writes.h"
#include "notetaker/store/person_identity.h"
#include "utils/atomic_file.h"

namespace velto::notes {
namespace {

Status create_dirs(const std::filesystem::path& dir) {
  if (dir.empty()) return {};
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return make_error("Could not create " + dir.string() + ": " + ec.message());
  return {};
}

Result<int64_t> read_user_version(sqlite3* db) {
  auto stmt = Statement::prepare(db, "PRAGMA user_version");
  if (!stmt) return std::move(stmt).take_error();
  auto row = stmt->step();
  if (!row) return std::move(row).take_error();
  return *row ? stmt->column_int(0) : 0;
}

Status migrate_to_v1(sqlite3* db) {
  auto tx = Transaction::begin(db);
  if (!tx) return std::move(tx).take_error();
  if (auto s = add_column_if_missing(db, "folder_id", "TEXT"); !s) return s;
  if (auto s = add_column_if_missing(db, "source", "TEXT NOT NULL DEFAULT 'velto'"); !s) return s;
  if (auto s = exec_batch(db, kNotesSchemaB); !s) return s;
  if (auto s = exec_batch(db, "PRAGMA user_version = 1"); !s) return s;
  return tx->commit();
}

Status run_statement(sqlite3* db, const char* sql) {
  auto stmt = Statement::prepare(db, sql);
  if (!stmt) return std::move(stmt).take_error();
  return stmt->run();
}

// Notes with attendees but no people rows get their people, and their full-text row is rebuilt
// so a search by person finds them at once.
Status backfill_people(sqlite3* db) {
  std::vector<std::pair<std::string, std::string>> pending;
  {
    auto stmt = Statement::prepare(db,
                                   "SELECT id, attendees FROM meetings\n"
                                   "             WHERE attendees != '[]' AND id NOT IN (SELECT meeting_id FROM note_people)");
    if (!stmt) return std::move(stmt).take_error();
    for (;;) {
      auto row = stmt->step();
      if (!row) return std::move(row).take_error();
      if (!*row) break;
      pending.emplace_back(stmt->column_text(0), stmt->column_text(1));
    }
  }
  for (const auto& [id, attendees] : pending) {
    auto tx = Transaction::begin(db);
    if (!tx) return std::move(tx).take_error();
    if (auto s = replace_note_people(db, id, parse_attendees(attendees)); !s) return s;
    if (auto s = reindex_meeting_fts(db, id); !s) return s;
    if (auto s = tx->commit(); !s) return s;
  }
  return {};
}

Result<bool> index_counts_match(sqlite3* db) {
  auto stmt = Statement::prepare(db, "SELECT (SELECT COUNT(*) FROM meetings) = (SELECT COUNT(*) FROM notes_fts)");
  if (!stmt) return std::move(stmt).take_error();
  auto row = stmt->step();
  if (!row) return std::move(row).take_error();
  return *row && stmt->column_int(0) != 0;
}

}  // namespace

const char* const kNotesSchemaA =
    "PRAGMA journal_mode=WAL;\n"
    "             CREATE TABLE IF NOT EXISTS meetings (\n"
    "                id TEXT PRIMARY KEY,\n"
    "                title TEXT NOT NULL,\n"
    "                started_at INTEGER NOT NULL,\n"
    "                duration_ms INTEGER NOT NULL DEFAULT 0,\n"
    "                status TEXT NOT NULL,\n"
    "                error TEXT,\n"
    "                notice TEXT,\n"
    "                calendar_event_id TEXT,\n"
    "                join_url TEXT,\n"
    "                attendees TEXT NOT NULL DEFAULT '[]',\n"
    "                summary TEXT\n"
    "             );\n"
    "             CREATE TABLE IF NOT EXISTS segments (\n"
    "                id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "                meeting_id TEXT NOT NULL REFERENCES meetings(id) ON DELETE CASCADE,\n"
    "                speaker TEXT NOT NULL,\n"
    "                start_ms INTEGER NOT NULL,\n"
    "                end_ms INTEGER NOT NULL,\n"
    "                text TEXT NOT NULL\n"
    "             );\n"
    "             CREATE INDEX IF NOT EXISTS segments_meeting ON segments(meeting_id, start_ms);";

const char* const kNotesSchemaB =
    "CREATE TABLE IF NOT EXISTS folders (\n"
    "            id TEXT PRIMARY KEY,\n"
    "            name TEXT NOT NULL,\n"
    "            created_at INTEGER NOT NULL,\n"
    "            position INTEGER NOT NULL DEFAULT 0\n"
    "         );\n"
    "         CREATE TABLE IF NOT EXISTS note_people (\n"
    "            meeting_id TEXT NOT NULL,\n"
    "            person_key TEXT NOT NULL,\n"
    "            name TEXT NOT NULL,\n"
    "            PRIMARY KEY (meeting_id, person_key)\n"
    "         );\n"
    "         CREATE INDEX IF NOT EXISTS note_people_key ON note_people(person_key);\n"
    "         CREATE INDEX IF NOT EXISTS meetings_started ON meetings(started_at);\n"
    "         CREATE INDEX IF NOT EXISTS meetings_folder ON meetings(folder_id);\n"
    "         CREATE VIRTUAL TABLE IF NOT EXISTS notes_fts USING fts5(\n"
    "            meeting_id UNINDEXED, title, people, summary, transcript,\n"
    "            tokenize = 'unicode61 remove_diacritics 2'\n"
    "         );";

std::filesystem::path notes_db_path(const std::filesystem::path& data_dir) {
  return data_dir / "notetaker" / "notes.db";
}

std::filesystem::path notes_recordings_dir(const std::filesystem::path& data_dir) {
  return data_dir / "notetaker" / "recordings";
}

Status add_column_if_missing(sqlite3* db, const std::string& column, const std::string& declaration) {
  const std::string table = "meetings";
  auto stmt = Statement::prepare(db, "SELECT 1 FROM pragma_table_info('" + table + "') WHERE name = ?1");
  if (!stmt) return std::move(stmt).take_error();
  if (auto s = stmt->bind_text(1, column); !s) return s;
  auto row = stmt->step();
  if (!row) return std::move(row).take_error();
  if (*row) return {};
  return exec_batch(db, "ALTER TABLE " + table + " ADD COLUMN " + column + " " + declaration + ";");
}

namespace {

// A checkpoint in `mode`; readers in the way (SQLITE_BUSY) only shorten it.
Status checkpoint_wal(sqlite3* db, int mode) {
  const int rc = sqlite3_wal_checkpoint_v2(db, nullptr, mode, nullptr, nullptr);
  if (rc == SQLITE_OK || rc == SQLITE_BUSY) return {};
  return make_error(ErrorCode::Io, sqlite3_errmsg(db));
}

}  // namespace

Status NotesStore::checkpoint() {
  std::lock_guard<std::mutex> guard(mu_);
  if (!db_) return {};
  return checkpoint_wal(db_.get(), SQLITE_CHECKPOINT_PASSIVE);
}

Status NotesStore::close() {
  std::lock_guard<std::mutex> guard(mu_);
  if (!db_) return {};
  Status s = checkpoint_wal(db_.get(), SQLITE_CHECKPOINT_TRUNCATE);
  db_.reset();
  return s;
}

Result<std::unique_ptr<NotesStore>> open_notes_store(const std::filesystem::path& path) {
  if (auto s = create_dirs(path.parent_path() / "recordings"); !s) return make_error(s.error());
  if (auto s = create_dirs(path.parent_path()); !s) return make_error(s.error());
  for (const char* suffix : {"", "-wal", "-shm", "-journal"})
    if (Status own = refuse_planted_link(path.string() + suffix); !own) return std::move(own).take_error();
  auto db = open_database(path.string(), kNotesOpenFlags);
  if (!db) return std::move(db).take_error();
  sqlite3* raw = db->get();
  // Debian's SQLite leaves foreign keys off; the segment cascade relies on them.
  if (auto s = exec_batch(raw, "PRAGMA foreign_keys = ON"); !s) return make_error(s.error());
  if (auto s = exec_batch(raw, kNotesSchemaA); !s) return make_error(s.error());
  auto version = read_user_version(raw);
  if (!version) return std::move(version).take_error();
  if (*version <= 0) {
    if (auto s = migrate_to_v1(raw); !s) return make_error(s.error());
  }
  if (auto s = run_statement(raw, "UPDATE meetings SET source = 'wispr' WHERE source = 'velto' AND id LIKE 'wispr-%'"); !s)
    return make_error(s.error());
  if (auto s = run_statement(raw,
                             "UPDATE meetings SET source = 'file'\n"
                             "         WHERE source = 'velto' AND notice LIKE 'Imported from %' AND id NOT LIKE 'wispr-%'");
      !s)
    return make_error(s.error());
  if (auto s = backfill_people(raw); !s) return make_error(s.error());
  auto ready = index_counts_match(raw);
  if (!ready) return std::move(ready).take_error();
  return std::make_unique<NotesStore>(std::move(*db), *ready);
}

Result<size_t> backfill_search_index(NotesStore& store) {
  auto ids = store.locked([](sqlite3* db) -> Result<std::vector<std::string>> {
    if (auto s = exec_batch(db, "DELETE FROM notes_fts WHERE meeting_id NOT IN (SELECT id FROM meetings)"); !s)
      return make_error(s.error());
    auto stmt = Statement::prepare(db, "SELECT id FROM meetings WHERE id NOT IN (SELECT meeting_id FROM notes_fts)");
    if (!stmt) return std::move(stmt).take_error();
    std::vector<std::string> out;
    for (;;) {
      auto row = stmt->step();
      if (!row) return std::move(row).take_error();
      if (!*row) return out;
      out.push_back(stmt->column_text(0));
    }
  });
  if (!ids) {
    log::warn(kLog, "Notetaker: search index back-fill failed: {}", ids.error());
    return std::move(ids).take_error();
  }
  for (const auto& id : *ids) {
    Status s = store.locked([&](sqlite3* db) { return reindex_meeting_fts(db, id); });
    if (!s) {
      log::warn(kLog, "Notetaker: search index back-fill failed: {}", s.error());
      return make_error(s.error());
    }
  }
  store.set_search_index_ready();
  log::info(kLog, "Notetaker: indexed {} notes for search", ids->size());
  return ids->size();
}

}  // namespace velto::notes
