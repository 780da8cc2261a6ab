/*
 * Fills a notes store for tests and ends the process on a failed write, so callers have no status
 * to check. add_note writes the meeting and its people in one locked callback and its segments in
 * a second step, while exec runs arbitrary SQL and dotted_word builds a text with a chosen token
 * count.
 */
#include "notetaker/store/notes_fixture.h"

#include <cstdio>
#include <cstdlib>

#include "notetaker/store/notes_writes.h"
#include "notetaker/store/person_identity.h"

namespace velto::notes::fixture {
namespace {

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "notes fixture: %s\n", what.c_str());
  std::abort();
}

}  // namespace

void add_note(NotesStore& store, const FixtureNote& note) {
  Status s = store.locked([&](sqlite3* db) -> Status {
    auto stmt = Statement::prepare(db,
                                   "INSERT INTO meetings (id, title, started_at, duration_ms, status, notice, join_url, "
                                   "attendees, summary, folder_id, source) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)");
    if (!stmt) return std::move(stmt).take_error();
    // An absent optional becomes an empty SqlValue, which keeps it distinct from an empty string.
    auto opt = [](const std::optional<std::string>& v) { return v ? SqlValue(*v) : SqlValue(); };
    if (auto b = stmt->bind_all({note.id, note.title, note.started_at, note.duration_ms, note.status, opt(note.notice),
                                 opt(note.join_url), attendees_to_json(note.attendees), opt(note.summary),
                                 opt(note.folder_id), note.source});
        !b)
      return b;
    if (auto r = stmt->run(); !r) return r;
    return replace_note_people(db, note.id, note.attendees);
  });
  if (!s) die(s.error());
  // Takes the store rather than the connection and runs after the locked callback has returned,
  // with the meeting row already inserted.
  if (auto r = replace_segments(store, note.id, note.segments); !r) die(r.error());
}

void exec(NotesStore& store, const std::string& sql) {
  Status s = store.locked([&](sqlite3* db) { return exec_batch(db, sql); });
  if (!s) die(s.error() + " in " + sql);
}

// Zero gives an empty string; 3 gives "a.a.a", one "a" and two times ".a".
std::string dotted_word(size_t tokens) {
  std::string out = tokens ? "a" : "";
  for (size_t i = 1; i < tokens; ++i) out += ".a";
  return out;
}

}  // namespace velto::notes::fixture
