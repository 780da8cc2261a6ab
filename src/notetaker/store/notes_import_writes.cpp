/*
 * Looks up and inserts imported meetings through the store's locked connection.
 * insert_imported_meeting writes the meeting row, its segments and its index entry in one
 * transaction, and returns the first error it meets.
 */
#include "notetaker/store/notes_import_writes.h"

#include "notetaker/store/notes_writes.h"
#include "notetaker/store/sqlite_handle.h"

namespace velto::notes {

// The id is found if the query yields a row, so the step's own result is the answer.
Result<bool> meeting_exists(NotesStore& store, const std::string& id) {
  return store.locked([&](sqlite3* db) -> Result<bool> {
    auto stmt = Statement::prepare(db, "SELECT 1 FROM meetings WHERE id = ?1");
    if (!stmt) return std::move(stmt).take_error();
    if (auto s = stmt->bind_text(1, id); !s) return make_error(s.error());
    return stmt->step();
  });
}

Status insert_imported_meeting(NotesStore& store, const ImportedMeeting& m) {
  return store.locked([&](sqlite3* db) -> Status {
    // Commit is the last step, reached only when every write before it succeeded.
    auto tx = Transaction::begin(db);
    if (!tx) return std::move(tx).take_error();
    auto row = Statement::prepare(db,
                                  "INSERT INTO meetings (id, title, started_at, duration_ms, status, notice, summary, source)\n"
                                  "             VALUES (?1, ?2, ?3, ?4, 'ready', ?5, ?6, ?7)");
    if (!row) return std::move(row).take_error();
    const SqlValue summary = m.summary ? SqlValue(*m.summary) : SqlValue(std::monostate{});
    const std::string source = m.source == NoteSource::File ? "file" : "wispr";
    // Values go in the order of ?1 to ?7; the status is a literal in the SQL and has no place
    // here.
    if (auto s = row->bind_all({m.id, m.title, m.started_at, m.duration_ms, m.notice, summary, source}); !s) return s;
    if (auto s = row->run(); !s) return s;
    auto seg = Statement::prepare(
        db, "INSERT INTO segments (meeting_id, speaker, start_ms, end_ms, text) VALUES (?1, ?2, ?3, ?4, ?5)");
    if (!seg) return std::move(seg).take_error();
    for (const auto& s : m.segments) {
      // One prepared statement serves all segments, and SQLite refuses new bindings on a statement
      // that has been stepped but not reset. On the first pass the reset changes nothing.
      sqlite3_reset(seg->get());
      if (auto st = seg->bind_all({m.id, s.speaker, s.start_ms, s.end_ms, s.text}); !st) return st;
      if (auto st = seg->run(); !st) return st;
    }
    // Runs after the segments are in and before the commit, so the index update belongs to the
    // same transaction.
    if (auto s = reindex_meeting_fts(db, m.id); !s) return s;
    return tx->commit();
  });
}

}  // namespace velto::notes
