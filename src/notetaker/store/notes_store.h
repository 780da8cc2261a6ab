#pragma once
// The notes database ("notetaker/notes.db"): one SQLite connection behind one mutex, shared by
// every reader and writer of the desktop application; the MCP server opens its own read-only
// store per tool call.

#include <sqlite3.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>

#include "notetaker/store/sqlite_handle.h"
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
  NotesStore(SqliteDb db, bool search_index_ready)
      : db_(std::move(db)), search_index_ready_(search_index_ready) {}
  NotesStore(const NotesStore&) = delete;
  NotesStore& operator=(const NotesStore&) = delete;

  // Runs fn(sqlite3*) with the mutex held for its whole run; returns what fn returns. Every
  // operation of the store is one such call, so its statements see one consistent file. Once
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

  // Copies what the write-ahead log holds into notes.db itself, as far as readers of an older
  // snapshot (an MCP server mid-query) allow, without waiting for them: the file the user is
  // told holds the notes then holds every committed change, also when it is copied alone.
  // Success once closed.
  Status checkpoint();
  // Checkpoints the whole log and closes the connection, so notes.db alone holds every note (the
  // log and its index are removed unless another process still has the file open). Later
  // operations answer kNotesClosed. For the orderly end of the process.
  Status close();

  // True when every note has a full-text row; until then searches use the pattern match.
  bool search_index_ready() const { return search_index_ready_.load(); }
  void set_search_index_ready() { search_index_ready_.store(true); }

 private:
  std::mutex mu_;
  SqliteDb db_;  // guarded by mu_; null once closed
  std::atomic<bool> search_index_ready_;
};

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

// Removes full-text rows of vanished notes and indexes every note without one, taking the
// store's mutex once for the scan and once per note so other work can interleave. Sets the
// store's readiness on success; returns the number of notes indexed.
Result<size_t> backfill_search_index(NotesStore& store);

}  // namespace velto::notes
