/*
 * Changes and reads notes in SQLite and rebuilds the full-text row a note is searched by. That row
 * is derived from the meetings, note_people and segments tables, so source rows are written first
 * and the row is rebuilt after them. It sits at the rowid its note has in meetings, which lets it
 * be found by number instead of by a scan. Store-level functions do their database work inside one
 * callback on the connection, some with a transaction opened there, while helpers taking a bare
 * sqlite3* join whatever is already open. Errors travel back as values, ending the work at the
 * first one.
 */
#include "notetaker/store/notes_writes.h"

#include <system_error>
#include <utility>

#include "logging/log.h"
#include "notetaker/store/log_target.h"
#include "notetaker/store/person_identity.h"
#include "notetaker/store/text_fold.h"
#include "utils/path_component.h"

namespace velto::notes {
namespace {

// Binds id as ?1 and runs the statement once, so sql must have that single parameter. In SQLite an
// update or deletion that matches no row is no error, which is why unknown ids pass.
Status run_with_id(sqlite3* db, const char* sql, const std::string& id) {
  auto stmt = Statement::prepare(db, sql);
  if (!stmt) return std::move(stmt).take_error();
  if (auto s = stmt->bind_text(1, id); !s) return s;
  return stmt->run();
}

// The order is a contract with list_meetings, which reads these columns by index 0 to 6. The text
// ends in a newline so that a FROM clause naming meetings as m can be appended directly.
constexpr const char* kMeetingSummaryColumns =
    "SELECT m.id, m.title, m.started_at, m.duration_ms, m.status, m.summary IS NOT NULL, m.attendees\n";

}  // namespace

namespace {

Status run_with_rowid(sqlite3* db, const char* sql, int64_t rowid) {
  auto stmt = Statement::prepare(db, sql);
  if (!stmt) return std::move(stmt).take_error();
  if (auto s = stmt->bind_int(1, rowid); !s) return s;
  return stmt->run();
}

// Keeps three outcomes apart: an error, an empty optional when no meetings row has the id, and the
// rowid. place_meeting_fts needs the difference, because a missing note loses its full-text row
// and a failed lookup must not cause that.
Result<std::optional<int64_t>> note_rowid(sqlite3* db, const std::string& meeting_id) {
  auto stmt = Statement::prepare(db, "SELECT rowid FROM meetings WHERE id = ?1");
  if (!stmt) return std::move(stmt).take_error();
  if (auto s = stmt->bind_text(1, meeting_id); !s) return make_error(s.error());
  auto row = stmt->step();
  if (!row) return std::move(row).take_error();
  if (!*row) return std::optional<int64_t>();
  return std::optional<int64_t>(stmt->column_int(0));
}

}  // namespace

// Goes by rowid, a direct lookup, whereas finding a row by meeting_id means a scan.
Result<std::optional<std::string>> full_text_row_note(sqlite3* db, int64_t rowid) {
  auto stmt = Statement::prepare(db, "SELECT meeting_id FROM notes_fts WHERE rowid = ?1");
  if (!stmt) return std::move(stmt).take_error();
  if (auto s = stmt->bind_int(1, rowid); !s) return make_error(s.error());
  auto row = stmt->step();
  if (!row) return std::move(row).take_error();
  if (!*row) return std::optional<std::string>();
  return std::optional<std::string>(stmt->column_text(0));
}

// Looks up the note's rowid, sees who holds that rowid in notes_fts, clears the place and inserts
// a fresh row there. For example, if note A has rowid 7 and row 7 belongs to B, B's row is copied
// to a new rowid such as 12, row 7 is deleted, A is written at 7, and the answer is B with 12. The
// steps depend on each other, so a caller that needs all or nothing must hold a transaction.
Result<std::optional<MovedRow>> place_meeting_fts(sqlite3* db, const std::string& meeting_id, bool rows_elsewhere) {
  auto rowid = note_rowid(db, meeting_id);
  if (!rowid) return std::move(rowid).take_error();
  if (!*rowid) {
    // Runs even when rows_elsewhere is false: without a meetings row there is no rowid to look at,
    // so the id is the only way to find a leftover.
    if (auto s = run_with_id(db, "DELETE FROM notes_fts WHERE meeting_id = ?1", meeting_id); !s)
      return make_error(s.error());
    return std::optional<MovedRow>();
  }
  auto holder = full_text_row_note(db, **rowid);
  if (!holder) return std::move(holder).take_error();
  std::optional<MovedRow> moved;
  // An empty holder also compares unequal, so this branch covers a vacant place as well as one
  // held by another note. It is skipped when the note already sits at its own rowid.
  if (*holder != meeting_id) {
    // Not in place: its row, if it has one, is elsewhere, and any row at its place is another
    // note's, which moves to a free rowid so that note stays searchable until it is placed.
    if (rows_elsewhere) {
      if (auto s = run_with_id(db, "DELETE FROM notes_fts WHERE meeting_id = ?1", meeting_id); !s)
        return make_error(s.error());
    }
    if (*holder) {
      // The copy names no rowid, so SQLite assigns one. It has to precede the deletion below,
      // which removes the row it reads from.
      if (auto s =
              run_with_rowid(db,
                             "INSERT INTO notes_fts (meeting_id, title, people, summary, transcript)\n"
                             " SELECT meeting_id, title, people, summary, transcript FROM notes_fts WHERE rowid = ?1",
                             **rowid);
          !s)
        return make_error(s.error());
      // Read before the insert below, which would replace the connection's last rowid.
      moved = MovedRow{**holder, sqlite3_last_insert_rowid(db)};
    }
  }
  // Clears this note's old row or the original of the one just copied away, so that the insert
  // finds its rowid free.
  if (*holder) {
    if (auto s = run_with_rowid(db, "DELETE FROM notes_fts WHERE rowid = ?1", **rowid); !s)
      return make_error(s.error());
  }
  // group_concat over no rows gives NULL, and so does a missing summary; COALESCE makes both empty
  // text. The inner select sorts segments before they are joined, so "there" at 2000 ms and
  // "hello" at 1000 ms become "hello there".
  if (auto s =
          run_with_id(db,
                      "INSERT INTO notes_fts (rowid, meeting_id, title, people, summary, transcript)\n"
                      " SELECT m.rowid, m.id, m.title,\n"
                      "  COALESCE((SELECT group_concat(name, ' ') FROM note_people WHERE meeting_id = m.id), ''),\n"
                      "  COALESCE(m.summary, ''),\n"
                      "  COALESCE((SELECT group_concat(text, ' ') FROM\n"
                      "    (SELECT text FROM segments WHERE meeting_id = m.id ORDER BY start_ms, id)), '')\n"
                      " FROM meetings m WHERE m.id = ?1",
                      meeting_id);
      !s)
    return make_error(s.error());
  return moved;
}

Status reindex_meeting_fts(sqlite3* db, const std::string& meeting_id) {
  // Passing true has a row left at another rowid removed as well. The report of a moved row is
  // dropped here.
  auto placed = place_meeting_fts(db, meeting_id, true);
  if (!placed) return make_error(placed.error());
  return {};
}

// Deletes before inserting, so an empty attendee list leaves the note without people. For the new
// names to become searchable, the full-text row has to be rebuilt afterwards.
Status replace_note_people(sqlite3* db, const std::string& meeting_id, const std::vector<std::string>& attendees) {
  if (auto s = run_with_id(db, "DELETE FROM note_people WHERE meeting_id = ?1", meeting_id); !s) return s;
  // OR IGNORE turns a repeated person into a skipped row instead of an error, which is how the
  // first name wins.
  auto stmt = Statement::prepare(db, "INSERT OR IGNORE INTO note_people (meeting_id, person_key, name) VALUES (?1, ?2, ?3)");
  if (!stmt) return std::move(stmt).take_error();
  for (const auto& attendee : attendees) {
    auto person = person_identity(attendee);
    // A text that yields no identity is left out and does not fail the rest.
    if (!person) continue;
    // SQLite refuses new bindings on a statement that has been stepped and not reset, so the reset
    // must come before the binds.
    sqlite3_reset(stmt->get());
    if (auto s = stmt->bind_text(1, meeting_id); !s) return s;
    if (auto s = stmt->bind_text(2, person->key); !s) return s;
    if (auto s = stmt->bind_text(3, person->name); !s) return s;
    if (auto s = stmt->run(); !s) return s;
  }
  return {};
}

// The order of the given segments matters: readers sort by start_ms and then id, so segments with
// the same start keep the order in which they were inserted.
Status replace_segments(NotesStore& store, const std::string& meeting_id, const std::vector<TranscriptSegment>& segments) {
  return store.locked([&](sqlite3* db) -> Status {
    auto tx = Transaction::begin(db);
    if (!tx) return std::move(tx).take_error();
    if (auto s = run_with_id(db, "DELETE FROM segments WHERE meeting_id = ?1", meeting_id); !s) return s;
    auto stmt = Statement::prepare(
        db, "INSERT INTO segments (meeting_id, speaker, start_ms, end_ms, text) VALUES (?1, ?2, ?3, ?4, ?5)");
    if (!stmt) return std::move(stmt).take_error();
    for (const auto& seg : segments) {
      sqlite3_reset(stmt->get());
      if (auto s = stmt->bind_all({meeting_id, seg.speaker, seg.start_ms, seg.end_ms, seg.text}); !s) return s;
      if (auto s = stmt->run(); !s) return s;
    }
    // Comes after the inserts because the rebuild reads the segments table, and before the commit
    // so that transcript and index change together.
    if (auto s = reindex_meeting_fts(db, meeting_id); !s) return s;
    return tx->commit();
  });
}

// Newest first; notes of one start the last written first, as the notes list orders them.
Result<std::vector<MeetingSummary>> list_meetings(NotesStore& store, const std::optional<std::string>& search) {
  return store.reading([&](sqlite3* db) -> Result<std::vector<MeetingSummary>> {
    // A search of only blanks becomes empty and lists the notes unfiltered, the same as no search.
    std::string text = search ? trim_unicode(*search) : std::string();
    std::string sql = kMeetingSummaryColumns;
    if (text.empty()) {
      sql += "FROM meetings m ORDER BY m.started_at DESC, m.rowid DESC LIMIT 500";
    } else {
      // ?1 appears three times but is one parameter, bound once. EXISTS keeps a note with several
      // matching segments to a single result, which a join would not.
      sql +=
          "FROM meetings m\n"
          "WHERE m.title LIKE ?1 ESCAPE '\\' OR m.summary LIKE ?1 ESCAPE '\\'\n"
          "OR EXISTS (SELECT 1 FROM segments s WHERE s.meeting_id = m.id AND s.text LIKE ?1 ESCAPE '\\')\n"
          "ORDER BY m.started_at DESC, m.rowid DESC LIMIT 500";
    }
    auto stmt = Statement::prepare(db, sql);
    if (!stmt) return std::move(stmt).take_error();
    // The unfiltered statement has no ?1, and binding one would be an error.
    if (!text.empty()) {
      if (auto s = stmt->bind_text(1, like_contains_pattern(text)); !s) return make_error(s.error());
    }
    std::vector<MeetingSummary> out;
    for (;;) {
      auto row = stmt->step();
      if (!row) return std::move(row).take_error();
      if (!*row) return out;
      MeetingSummary m;
      m.id = stmt->column_text(0);
      m.title = stmt->column_text(1);
      m.started_at = stmt->column_int(2);
      m.duration_ms = stmt->column_int(3);
      m.status = meeting_status_from_text(stmt->column_text(4));
      // The column is the result of IS NOT NULL, so a summary that is empty but not NULL counts as
      // present.
      m.has_summary = stmt->column_int(5) != 0;
      m.attendees = parse_attendees(stmt->column_text(6));
      out.push_back(std::move(m));
    }
  });
}

Result<std::optional<MeetingDetail>> load_meeting_detail(NotesStore& store, const std::string& id) {
  // Both queries run in one hold of the store's mutex, so no other store operation that takes it
  // can change the transcript between reading the note and reading its segments.
  return store.locked([&](sqlite3* db) -> Result<std::optional<MeetingDetail>> {
    auto stmt = Statement::prepare(db,
                                   "SELECT id, title, started_at, duration_ms, status, error, notice, join_url, attendees, summary,\n"
                                   "folder_id, source\n"
                                   "FROM meetings WHERE id = ?1");
    if (!stmt) return std::move(stmt).take_error();
    if (auto s = stmt->bind_text(1, id); !s) return make_error(s.error());
    auto row = stmt->step();
    if (!row) return std::move(row).take_error();
    if (!*row) return std::optional<MeetingDetail>();
    MeetingDetail d;
    d.id = stmt->column_text(0);
    d.title = stmt->column_text(1);
    d.started_at = stmt->column_int(2);
    d.duration_ms = stmt->column_int(3);
    d.status = meeting_status_from_text(stmt->column_text(4));
    d.error = stmt->column_optional_text(5);
    d.notice = stmt->column_optional_text(6);
    d.join_url = stmt->column_optional_text(7);
    d.attendees = parse_attendees(stmt->column_text(8));
    d.summary = stmt->column_optional_text(9);
    d.folder_id = stmt->column_optional_text(10);
    d.source = note_source_from_text(stmt->column_text(11));

    // Uses the same order as the full-text rebuild, so the shown transcript and the indexed one
    // run alike.
    auto segs = Statement::prepare(db, "SELECT speaker, start_ms, end_ms, text FROM segments WHERE meeting_id = ?1 ORDER BY start_ms, id");
    if (!segs) return std::move(segs).take_error();
    if (auto s = segs->bind_text(1, id); !s) return make_error(s.error());
    for (;;) {
      auto r = segs->step();
      if (!r) return std::move(r).take_error();
      if (!*r) break;
      d.segments.push_back({segs->column_text(0), segs->column_int(1), segs->column_int(2), segs->column_text(3)});
    }
    return std::optional<MeetingDetail>(std::move(d));
  });
}

// A blank title is accepted and stored as empty text, unlike a folder's name. For an unknown id
// the update matches nothing and the call still succeeds.
Status rename_note(NotesStore& store, const std::string& id, const std::string& title) {
  std::string trimmed = trim_unicode(title);
  return store.locked([&](sqlite3* db) -> Status {
    auto stmt = Statement::prepare(db, "UPDATE meetings SET title = ?2 WHERE id = ?1");
    if (!stmt) return std::move(stmt).take_error();
    if (auto s = stmt->bind_all({id, trimmed}); !s) return s;
    if (auto s = stmt->run(); !s) return s;
    // The title is one of the indexed columns, so the row must be rebuilt for searches to find the
    // new one.
    return reindex_meeting_fts(db, id);
  });
}

Status delete_note(NotesStore& store, const std::string& id, const std::filesystem::path& recordings_dir) {
  Status rows = store.locked([&](sqlite3* db) -> Status {
    auto tx = Transaction::begin(db);
    if (!tx) return std::move(tx).take_error();
    for (const char* sql : {"DELETE FROM segments WHERE meeting_id = ?1", "DELETE FROM note_people WHERE meeting_id = ?1",
                            "DELETE FROM notes_fts WHERE meeting_id = ?1", "DELETE FROM meetings WHERE id = ?1"}) {
      if (auto s = run_with_id(db, sql, id); !s) return s;
    }
    return tx->commit();
  });
  if (!rows) return rows;
  // An id that would leave the recordings folder names no audio of ours.
  auto audio = path_inside(recordings_dir, id, "the note's id");
  // The rows are already gone at this point, so a rejected path is logged and the deletion still
  // reports success.
  if (!audio) {
    log::warn(kLog, "Not removing any recordings of a deleted note: {}", audio.error());
    return {};
  }
  std::error_code ec;
  // The error_code form reports failures through ec instead of throwing, and a folder that does
  // not exist is not a failure.
  std::filesystem::remove_all(*audio, ec);
  if (ec) log::warn(kLog, "Could not remove the recordings of note {}: {}", id, ec.message());
  return {};
}

// The position, the free id and the insert share one hold of the mutex, so another store operation
// that takes it cannot claim either in between.
Result<Folder> create_folder(NotesStore& store, const std::string& name, int64_t now_ms) {
  std::string trimmed = trim_unicode(name);
  if (trimmed.empty()) return make_error(kFolderNeedsName);
  return store.locked([&](sqlite3* db) -> Result<Folder> {
    // One past the highest position: 0, 1 and 3 give 4, since gaps are not refilled. With no
    // folders MAX is NULL, and -1 + 1 gives 0.
    auto pos = Statement::prepare(db, "SELECT COALESCE(MAX(position), -1) + 1 FROM folders");
    if (!pos) return std::move(pos).take_error();
    auto pos_row = pos->step();
    if (!pos_row) return std::move(pos_row).take_error();
    int64_t position = *pos_row ? pos->column_int(0) : 0;

    auto taken = Statement::prepare(db, "SELECT 1 FROM folders WHERE id = ?1");
    if (!taken) return std::move(taken).take_error();
    std::string id = "f" + std::to_string(now_ms);
    // Tries ids until one is free. With now_ms 1000 and both "f1000" and "f1000x" taken, the
    // folder becomes "f1000xx".
    for (;;) {
      sqlite3_reset(taken->get());
      if (auto s = taken->bind_text(1, id); !s) return make_error(s.error());
      auto row = taken->step();
      if (!row) return std::move(row).take_error();
      if (!*row) break;
      id += 'x';
    }
    auto insert = Statement::prepare(db, "INSERT INTO folders (id, name, created_at, position) VALUES (?1, ?2, ?3, ?4)");
    if (!insert) return std::move(insert).take_error();
    if (auto s = insert->bind_all({id, trimmed, now_ms, position}); !s) return make_error(s.error());
    if (auto s = insert->run(); !s) return make_error(s.error());
    return Folder{id, trimmed, 0};
  });
}

Status rename_folder(NotesStore& store, const std::string& id, const std::string& name) {
  std::string trimmed = trim_unicode(name);
  if (trimmed.empty()) return make_error(kFolderNeedsName);
  return store.locked([&](sqlite3* db) -> Status {
    auto stmt = Statement::prepare(db, "UPDATE folders SET name = ?2 WHERE id = ?1");
    if (!stmt) return std::move(stmt).take_error();
    if (auto s = stmt->bind_all({id, trimmed}); !s) return s;
    if (auto s = stmt->run(); !s) return s;
    // SQLite counts matched rows even when the value stays the same, so renaming a folder to its
    // current name is not mistaken for a missing one. The count belongs to the latest change on
    // the connection and must be read before another one runs.
    if (sqlite3_changes(db) == 0) return make_error(kFolderGone);
    return {};
  });
}

Status delete_folder(NotesStore& store, const std::string& id) {
  return store.locked([&](sqlite3* db) -> Status {
    auto tx = Transaction::begin(db);
    if (!tx) return std::move(tx).take_error();
    // Notes are kept and only unfiled, so none is left pointing at the deleted folder once the
    // transaction commits.
    if (auto s = run_with_id(db, "UPDATE meetings SET folder_id = NULL WHERE folder_id = ?1", id); !s) return s;
    if (auto s = run_with_id(db, "DELETE FROM folders WHERE id = ?1", id); !s) return s;
    return tx->commit();
  });
}

Status move_note_to_folder(NotesStore& store, const std::string& note_id, const std::optional<std::string>& folder_id) {
  return store.locked([&](sqlite3* db) -> Status {
    // Checked in the same hold of the mutex as the update, so a store operation cannot delete the
    // folder in between. Taking a note out of its folder needs no check.
    if (folder_id) {
      auto check = Statement::prepare(db, "SELECT 1 FROM folders WHERE id = ?1");
      if (!check) return std::move(check).take_error();
      if (auto s = check->bind_text(1, *folder_id); !s) return s;
      auto row = check->step();
      if (!row) return std::move(row).take_error();
      if (!*row) return make_error(kFolderGone);
    }
    auto stmt = Statement::prepare(db, "UPDATE meetings SET folder_id = ?2 WHERE id = ?1");
    if (!stmt) return std::move(stmt).take_error();
    if (auto s = stmt->bind_text(1, note_id); !s) return s;
    if (auto s = folder_id ? stmt->bind_text(2, *folder_id) : stmt->bind_null(2); !s) return s;
    // An unknown note id matches no row and still succeeds; only the folder's existence is
    // verified.
    return stmt->run();
  });
}

}  // namespace velto::notes
