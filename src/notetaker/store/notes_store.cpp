#include "notetaker/store/notes_store.h"

#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include "logging/log.h"
#include "notetaker/store/log_target.h"
#include "notetaker/store/notes_snippet.h"
#include "notetaker/store/notes_writes.h"
#include "notetaker/store/person_identity.h"
#include "utils/atomic_file.h"
#include "utils/database_files.h"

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

Result<int64_t> count_rows(sqlite3* db, const char* sql) {
  auto stmt = Statement::prepare(db, sql);
  if (!stmt) return std::move(stmt).take_error();
  auto row = stmt->step();
  if (!row) return std::move(row).take_error();
  return *row ? stmt->column_int(0) : 0;
}

// Readers wait for a writer's commit that is landing, never for its transaction: a short wait.
constexpr int kReaderBusyTimeoutMs = 5000;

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

NotesStore::NotesStore(SqliteDb db, bool search_index_ready, bool search_index_placed)
    : db_(std::move(db)), search_index_ready_(search_index_ready), search_index_placed_(search_index_placed) {
  if (!db_) return;
  if (Status s = register_snippet_function(db_.get()); !s) log::warn(kLog, "Notetaker: {}", s.error());
  // Readers of their own only where WAL lets them read beside the writer: in another journal mode
  // a reader would make a write fail as busy.
  const char* file = sqlite3_db_filename(db_.get(), "main");
  if (!file || !*file || sqlite3_db_readonly(db_.get(), "main") != 0) return;
  auto mode = Statement::prepare(db_.get(), "PRAGMA journal_mode");
  if (!mode) return;
  auto row = mode->step();
  if (row.ok() && *row && mode->column_text(0) == "wal") reader_path_ = file;
}

NotesStore::~NotesStore() = default;

Result<NotesStore::ReaderLease> NotesStore::lease_reader() {
  {
    MutexLock guard(readers_mu_);
    if (readers_closed_) return make_error(ErrorCode::Unavailable, kNotesClosed);
    ++leased_readers_;
    if (!idle_readers_.empty()) {
      SqliteDb reader = std::move(idle_readers_.back());
      idle_readers_.pop_back();
      return ReaderLease(this, std::move(reader));
    }
  }
  auto opened = open_database(reader_path_, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX);
  if (opened) {
    sqlite3_busy_timeout(opened->get(), kReaderBusyTimeoutMs);
    if (Status s = register_snippet_function(opened->get()); !s) log::warn(kLog, "Notetaker: {}", s.error());
    return ReaderLease(this, std::move(*opened));
  }
  give_back(nullptr);
  return std::move(opened).take_error();
}

void NotesStore::give_back(SqliteDb reader) {
  MutexLock guard(readers_mu_);
  --leased_readers_;
  // A few stay open for the next reads; the rest, and all of them once closed, go.
  constexpr size_t kIdleReaders = 4;
  if (reader && !readers_closed_ && idle_readers_.size() < kIdleReaders) idle_readers_.push_back(std::move(reader));
  if (leased_readers_ == 0) readers_idle_.notify_all();
}

Status NotesStore::checkpoint() {
  std::lock_guard<std::mutex> guard(mu_);
  if (!db_) return {};
  return checkpoint_wal(db_.get(), SQLITE_CHECKPOINT_PASSIVE);
}

Status NotesStore::close() {
  {
    // The log goes with the last connection to the file, so the readers close first.
    MutexLock readers(readers_mu_);
    readers_closed_ = true;
    idle_readers_.clear();
    readers_idle_.wait(readers, [this]() VELTO_REQUIRES(readers_mu_) { return leased_readers_ == 0; });
  }
  std::lock_guard<std::mutex> guard(mu_);
  if (!db_) return {};
  Status s = checkpoint_wal(db_.get(), SQLITE_CHECKPOINT_TRUNCATE);
  db_.reset();
  return s;
}

Result<SearchIndexState> measure_search_index(sqlite3* db) {
  SearchIndexState state;
  auto notes = count_rows(db, "SELECT COUNT(*) FROM meetings");
  if (!notes) return std::move(notes).take_error();
  // One docsize row per full-text row: the count without reading a single indexed text.
  auto rows = count_rows(db, "SELECT COUNT(*) FROM notes_fts_docsize");
  if (!rows) rows = count_rows(db, "SELECT COUNT(*) FROM notes_fts");
  if (!rows) return std::move(rows).take_error();
  state.ready = *notes == *rows;
  if (!state.ready) return state;
  // As many rows as notes, each at some note's rowid: each at its own note's. This build writes
  // a row only at its note's rowid; a writer that does not place rows (an earlier build) gives a
  // new row the rowid after the highest, which shifts the rows off the notes' rowids rather than
  // swapping two notes' places, so some row then stands where no note does.
  auto strays = count_rows(db,
                           "SELECT COUNT(*) FROM notes_fts_docsize d\n"
                           "WHERE NOT EXISTS (SELECT 1 FROM meetings m WHERE m.rowid = d.id)");
  state.placed = strays && *strays == 0;
  return state;
}

namespace {

Result<std::unique_ptr<NotesStore>> open_notes_database(const std::filesystem::path& path) {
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
  auto index = measure_search_index(raw);
  if (!index) return std::move(index).take_error();
  return std::make_unique<NotesStore>(std::move(*db), index->ready, index->placed);
}

}  // namespace

Result<std::unique_ptr<NotesStore>> open_notes_store(const std::filesystem::path& path) {
  if (auto s = create_dirs(path.parent_path() / "recordings"); !s) return make_error(s.error());
  if (auto s = create_dirs(path.parent_path()); !s) return make_error(s.error());
  for (const char* suffix : {"", "-wal", "-shm", "-journal"})
    if (Status own = refuse_planted_link(path.string() + suffix); !own) return std::move(own).take_error();
  // A database this start could not make (a full disk) is removed again once its connection is
  // closed: the next start makes it anew rather than taking an empty file for it.
  const DatabaseFiles before(path);
  auto opened = open_notes_database(path);
  if (!opened)
    for (const auto& file : before.remove_unmade())
      log::info(kLog, "Removed {}, which could not be made", file.string());
  return opened;
}

namespace {

// What the upkeep found: the notes to index, in `meetings` order, and the full-text rows of each
// that are not at its place.
struct IndexWork {
  std::vector<std::string> notes;
  std::unordered_map<std::string, std::vector<int64_t>> strays;
};

Result<IndexWork> find_index_work(sqlite3* db) {
  if (auto s = exec_batch(db, "DELETE FROM notes_fts WHERE meeting_id NOT IN (SELECT id FROM meetings)"); !s)
    return make_error(s.error());
  IndexWork work;
  std::unordered_map<std::string, std::vector<int64_t>> rows;
  {
    auto stmt = Statement::prepare(db, "SELECT rowid, meeting_id FROM notes_fts");
    if (!stmt) return std::move(stmt).take_error();
    for (;;) {
      auto row = stmt->step();
      if (!row) return std::move(row).take_error();
      if (!*row) break;
      rows[stmt->column_text(1)].push_back(stmt->column_int(0));
    }
  }
  auto stmt = Statement::prepare(db, "SELECT rowid, id FROM meetings");
  if (!stmt) return std::move(stmt).take_error();
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::move(row).take_error();
    if (!*row) return work;
    const int64_t place = stmt->column_int(0);
    std::string id = stmt->column_text(1);
    auto found = rows.find(id);
    if (found != rows.end() && found->second.size() == 1 && found->second.front() == place) continue;
    if (found != rows.end()) {
      auto& strays = work.strays[id];
      for (int64_t r : found->second)
        if (r != place) strays.push_back(r);
    }
    work.notes.push_back(std::move(id));
  }
}

// Removes the rows of the note found away from its place (those that still hold it), then
// indexes it at its place.
Result<std::optional<MovedRow>> place_note(sqlite3* db, const std::string& id, const std::vector<int64_t>& strays) {
  for (int64_t rowid : strays) {
    auto holder = full_text_row_note(db, rowid);
    if (!holder) return std::move(holder).take_error();
    if (*holder != id) continue;
    auto stmt = Statement::prepare(db, "DELETE FROM notes_fts WHERE rowid = ?1");
    if (!stmt) return std::move(stmt).take_error();
    if (auto s = stmt->bind_int(1, rowid); !s) return make_error(s.error());
    if (auto s = stmt->run(); !s) return make_error(s.error());
  }
  return place_meeting_fts(db, id, false);
}

}  // namespace

Result<size_t> backfill_search_index(NotesStore& store) {
  auto work = store.locked([](sqlite3* db) { return find_index_work(db); });
  if (!work) {
    log::warn(kLog, "Notetaker: search index back-fill failed: {}", work.error());
    return std::move(work).take_error();
  }
  for (const auto& id : work->notes) {
    auto moved = store.locked([&](sqlite3* db) { return place_note(db, id, work->strays[id]); });
    if (!moved) {
      log::warn(kLog, "Notetaker: search index back-fill failed: {}", moved.error());
      return std::move(moved).take_error();
    }
    // A row moved out of this note's place is one more stray of its own note.
    if (*moved) work->strays[(*moved)->note].push_back((*moved)->rowid);
  }
  store.set_search_index_ready();
  store.set_search_index_placed(true);
  log::info(kLog, "Notetaker: indexed {} notes for search", work->notes.size());
  return work->notes.size();
}

}  // namespace velto::notes
