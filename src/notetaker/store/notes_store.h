#pragma once
// The notes database ("notetaker/notes.db"): one SQLite connection for every writer of the
// desktop application behind one mutex, and a few read-only connections for the queries, so a
// search never holds what a rename, a meeting being written or a delete needs. The MCP server
// opens its own read-only store per tool call.

#include <sqlite3.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

#include "notetaker/store/sqlite_handle.h"
#include "utils/mutex.h"
#include "utils/result.h"

namespace velto::notes {

inline constexpr const char* kNotesClosed = "the notes are closed";

// Open flags: read-write, create, URI file names, no SQLite connection mutex (the store's own
// mutex serialises every use).
inline constexpr int kNotesOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;

// Run on every open; creates the tables the first version of the file had.
extern const char* const kNotesSchemaA;
// Run once by the migration to version 1.
extern const char* const kNotesSchemaB;

class NotesStore {
 public:
  // `search_index_placed`: every full-text row sits at its note's rowid (see
  // search_index_placed()). Registers the linear snippet function on the connection.
  NotesStore(SqliteDb db, bool search_index_ready, bool search_index_placed = false);
  NotesStore(const NotesStore&) = delete;
  NotesStore& operator=(const NotesStore&) = delete;
  ~NotesStore();

  // Runs fn(sqlite3*) with the mutex held for its whole run; returns what fn returns. Every
  // write of the store is one such call, so its statements see one consistent file. Once
  // the store is closed, fn is not run and a Status or Result answer is kNotesClosed
  // (Unavailable).
  template <class Fn>
  auto locked(Fn&& fn) {
    std::lock_guard<std::mutex> guard(mu_);
    using Answer = std::invoke_result_t<Fn, sqlite3*>;
    if constexpr (std::is_constructible_v<Answer, Error>) {
      if (!db_) return Answer(make_error(ErrorCode::Unavailable, kNotesClosed));
    }
    return fn(db_.get());
  }

  // Runs fn(sqlite3*) inside one read transaction on a read-only connection of its own, so its
  // statements see one committed state of the file while writers go on (WAL lets one writer and
  // any number of readers work at once): no query waits for a write, nor a write for a query.
  // A store whose connection is read-only, not in WAL mode, or whose file has no name (in
  // memory), reads on that connection under the mutex. Any thread may call it, several at a time. Once closed, answers
  // kNotesClosed (Unavailable); fn's answer must be a Status or a Result.
  template <class Fn>
  auto reading(Fn&& fn) {
    using Answer = std::invoke_result_t<Fn, sqlite3*>;
    if (reader_path_.empty()) return locked([&](sqlite3* db) { return in_read_transaction<Answer>(db, fn); });
    auto lease = lease_reader();
    if (!lease) return Answer(std::move(lease).take_error());
    return in_read_transaction<Answer>(lease->db(), fn);
  }

  // Copies what the write-ahead log holds into notes.db itself, as far as readers of an older
  // snapshot (an MCP server mid-query) allow, without waiting for them: the file the user is
  // told holds the notes then holds every committed change, also when it is copied alone.
  // Success once closed.
  Status checkpoint();
  // Refuses new reads, waits for the reads under way, closes the readers, checkpoints the whole
  // log and closes the connection, so notes.db alone holds every note (the log and its index are
  // removed unless another process still has the file open). Later operations answer
  // kNotesClosed. For the orderly end of the process.
  Status close();

  // True when every note has a full-text row; until then searches use the pattern match.
  bool search_index_ready() const { return search_index_ready_.load(); }
  void set_search_index_ready() { search_index_ready_.store(true); }
  // True when, besides, each full-text row has its note's rowid in `meetings` as its own rowid,
  // so a search can go from the index to the notes without reading the indexed texts. Writers
  // keep it so (reindex_meeting_fts); the index upkeep puts rows written otherwise in place.
  bool search_index_placed() const { return search_index_placed_.load(); }
  void set_search_index_placed(bool placed) { search_index_placed_.store(placed); }

 private:
  // A reader taken from the pool (or opened) for one read, given back when dropped.
  class ReaderLease {
   public:
    ReaderLease(NotesStore* store, SqliteDb db) : store_(store), db_(std::move(db)) {}
    ReaderLease(ReaderLease&& other) noexcept : store_(other.store_), db_(std::move(other.db_)) {
      other.store_ = nullptr;
    }
    ReaderLease(const ReaderLease&) = delete;
    ReaderLease& operator=(const ReaderLease&) = delete;
    ReaderLease& operator=(ReaderLease&&) = delete;
    ~ReaderLease() {
      if (store_) store_->give_back(std::move(db_));
    }
    sqlite3* db() const { return db_.get(); }

   private:
    NotesStore* store_;
    SqliteDb db_;
  };

  template <class Answer, class Fn>
  static Answer in_read_transaction(sqlite3* db, Fn& fn) {
    if (Status begun = exec_batch(db, "BEGIN"); !begun) return Answer(make_error(begun.error()));
    Answer answer = fn(db);
    // A read transaction has nothing to keep; ending it lets checkpoints pass this reader.
    if (!exec_batch(db, "COMMIT")) (void)exec_batch(db, "ROLLBACK");
    return answer;
  }

  Result<ReaderLease> lease_reader();
  void give_back(SqliteDb reader);

  std::mutex mu_;
  SqliteDb db_;  // guarded by mu_; null once closed
  std::atomic<bool> search_index_ready_;
  std::atomic<bool> search_index_placed_;

  std::string reader_path_;  // the file the readers open; empty: reads use db_
  Mutex readers_mu_;
  CondVar readers_idle_;
  std::vector<SqliteDb> idle_readers_ VELTO_GUARDED_BY(readers_mu_);
  int leased_readers_ VELTO_GUARDED_BY(readers_mu_) = 0;
  bool readers_closed_ VELTO_GUARDED_BY(readers_mu_) = false;
};

// What the file's full-text index can do for a search (see NotesStore).
struct SearchIndexState {
  bool ready = false;   // as many full-text rows as notes
  bool placed = false;  // and those rows at their notes' rowids
};

// Reads the index state with statements that touch only row ids, never the indexed texts. When
// the counts differ the rows are not compared.
Result<SearchIndexState> measure_search_index(sqlite3* db);

// Opens (creating when absent) the database at `path`: creates "recordings" beside it, brings
// the schema to version 1, runs the fix-ups and measures index readiness. Foreign keys are
// switched on for the connection. The first SQLite or file-system error is returned.
Result<std::unique_ptr<NotesStore>> open_notes_store(const std::filesystem::path& path);

// "notetaker/notes.db" inside a data folder.
std::filesystem::path notes_db_path(const std::filesystem::path& data_dir);
// "notetaker/recordings" inside a data folder: one sub-folder of audio per note id.
std::filesystem::path notes_recordings_dir(const std::filesystem::path& data_dir);

// Adds a column to `meetings` unless it is there already.
Status add_column_if_missing(sqlite3* db, const std::string& column, const std::string& declaration);

// Removes full-text rows of vanished notes and indexes every note without one, and puts every
// row that is not at its note's rowid there, taking the store's mutex once for the scan and once
// per note so other work can interleave. Sets the store's readiness and placement on success;
// returns the number of notes indexed.
Result<size_t> backfill_search_index(NotesStore& store);

}  // namespace velto::notes
