/*
 * Fills a data folder with fixed notes and dictation rows whose times sit close to day boundaries
 * in the fixture's zone. write_notes and write_history each open their own database under the same
 * folder and can be used separately. Times are given in UTC and turned into milliseconds by utc,
 * so the data is the same whatever zone the process runs in. Errors reported by the store go to
 * die.
 */
#include "mcp/mcp_fixture.h"

#include <cstdio>
#include <cstdlib>

#include "notetaker/store/notes_fixture.h"
#include "notetaker/store/notes_writes.h"

namespace velto::mcp::fixture {
namespace {

using notes::fixture::FixtureNote;

// The writers return nothing, so a failed step ends the process with its reason on stderr instead
// of letting tests run on half-written data.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "mcp fixture: %s\n", what.c_str());
  std::abort();
}

// UTC milliseconds of a UTC date and time.
int64_t utc(int y, unsigned m, unsigned d, int hh, int mm) {
  // Days from civil, proleptic Gregorian.
  y -= m <= 2;
  // Years are counted from March here, which puts the leap day last. The y - 399 makes the
  // division round down for negative years.
  const int era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Months count from March = 0, and adding -3 to an unsigned month wraps round to the right
  // value. For 3 November: month 8, (153 * 8 + 2) / 5 = 245, plus 3 - 1 gives day 247.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 146097 is the number of days in 400 years, and 719468 the days from 1 March of year 0 to
  // 1970-01-01. For 2026-11-03: 5 * 146097 + 9743 - 719468 = 20760.
  const int64_t days = int64_t{era} * 146097 + static_cast<int64_t>(doe) - 719468;
  return ((days * 24 + hh) * 60 + mm) * 60'000;
}

}  // namespace

// The two October notes start an hour apart, on either side of the local midnight that ends the
// 25-hour day. Other rows hold edge values: a segment starting at -500 ms, text padded with
// spaces, a duration one millisecond short of 30 s.
void write_notes(const std::filesystem::path& data_dir) {
  auto opened = notes::open_notes_store(notes::notes_db_path(data_dir));
  if (!opened) die(opened.error());
  auto& store = **opened;
  // 2026-11-03 14:05 local (+01:00).
  notes::fixture::add_note(store, {.id = "20261103-130500-a1b2", .title = "Budget review",
                                   .started_at = utc(2026, 11, 3, 13, 5), .duration_ms = 1'830'000,
                                   .attendees = {"Ann Lee <ann@x.org>", "Joanna Smith"},
                                   .summary = "Agreed on the Q4 plan.", .join_url = "https://meet.example/abc",
                                   .folder_id = "f1",
                                   .segments = {{"me", 425'000, 430'000, "Let's start."},
                                                {"them", 3'725'000, 3'726'000, "  Sounds good  "},
                                                {"Alex", -500, 100, "Early"}}});
  // 2026-11-02 09:00 local; the word budget only in the transcript.
  notes::fixture::add_note(store, {.id = "20261102-080000-0001", .title = "Hiring sync",
                                   .started_at = utc(2026, 11, 2, 8, 0), .duration_ms = 29'999,
                                   .attendees = {"Ann Lee", "Élise Durand"},
                                   .segments = {{"me", 0, 1'000, "we need a marketing budget owner"}}});
  // 2026-10-26 00:30 local, the first half hour after the long day.
  notes::fixture::add_note(store, {.id = "20261025-233000-0002", .title = "After midnight",
                                   .started_at = utc(2026, 10, 25, 23, 30), .duration_ms = 600'000});
  // 2026-10-25 23:30 local, late on the 25-hour day.
  notes::fixture::add_note(store, {.id = "wispr-42", .title = "Retro", .started_at = utc(2026, 10, 25, 22, 30),
                                   .duration_ms = 90'000, .status = "ready", .attendees = {"Joanna Smith"},
                                   .summary = "", .notice = "Imported from Wispr Flow", .source = "wispr"});
  // The id must stay equal to the folder_id of the "Budget review" note, which is the one note
  // filed in a folder.
  notes::fixture::exec(store, "INSERT INTO folders (id, name, created_at, position) VALUES ('f1', 'Clients', 1, 0)");
}

void write_history(const std::filesystem::path& data_dir) {
  std::filesystem::create_directories(data_dir);
  auto db = notes::open_database((data_dir / "history.db").string(), notes::kNotesOpenFlags);
  if (!db) die(db.error());
  // SQLite rejects ADD COLUMN for a column that already exists, so write_history can fill a given
  // folder only once.
  const std::string schema =
      "CREATE TABLE IF NOT EXISTS transcription_history (\n"
      "            id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
      "            file_name TEXT NOT NULL,\n"
      "            timestamp INTEGER NOT NULL,\n"
      "            saved BOOLEAN NOT NULL DEFAULT 0,\n"
      "            title TEXT NOT NULL,\n"
      "            transcription_text TEXT NOT NULL\n"
      "        );"
      "ALTER TABLE transcription_history ADD COLUMN post_processed_text TEXT;"
      "ALTER TABLE transcription_history ADD COLUMN post_process_prompt TEXT;"
      "ALTER TABLE transcription_history ADD COLUMN post_process_requested BOOLEAN NOT NULL DEFAULT 0;"
      "CREATE TABLE IF NOT EXISTS dictation_days (\n"
      "            day TEXT PRIMARY KEY,\n"
      "            dictations INTEGER NOT NULL DEFAULT 0,\n"
      "            words INTEGER NOT NULL DEFAULT 0,\n"
      "            timed_words INTEGER NOT NULL DEFAULT 0,\n"
      "            duration_ms INTEGER NOT NULL DEFAULT 0\n"
      "        );"
      "PRAGMA user_version = 5;";
  if (auto s = notes::exec_batch(db->get(), schema); !s) die(s.error());
  // "100%" and "1000" differ only where an unescaped LIKE wildcard would match both. The processed
  // texts cover NULL, blanks, an empty string and real text, and the path holds literal
  // backslashes followed by n and d.
  struct Row {
    int64_t ms;
    const char* text;
    const char* processed;  // nullptr for NULL
  } rows[] = {
      {utc(2026, 11, 3, 9, 0), "raise prices by 100% next year", nullptr},
      {utc(2026, 11, 3, 8, 0), "raise prices by 1000 next year", "   "},
      {utc(2026, 11, 2, 8, 0), "raw text um you know", "Clean text."},
      {utc(2026, 11, 1, 8, 0), "logs in C:\\new\\dir", ""},
      {utc(2026, 3, 29, 22, 30), "just after midnight on the thirtieth", nullptr},  // 00:30 local, 30 March
      {utc(2026, 3, 29, 21, 30), "late on the short day", nullptr},                 // 23:30 local, 29 March
  };
  auto stmt = notes::Statement::prepare(
      db->get(), "INSERT INTO transcription_history (file_name, timestamp, title, transcription_text, post_processed_text) "
                 "VALUES ('velto-1.wav', ?1, 't', ?2, ?3)");
  if (!stmt) die(stmt.error());
  for (const auto& r : rows) {
    // SQLite refuses new bindings on a statement that has been stepped but not reset; on the first
    // pass this changes nothing.
    sqlite3_reset(stmt->get());
    // The timestamp column takes whole seconds, unlike the milliseconds in Row. The null check
    // comes before the std::string is built, which must not be given a null pointer, and keeps
    // NULL distinct from "".
    if (auto s = stmt->bind_all({r.ms / 1000, std::string(r.text),
                                 r.processed ? notes::SqlValue(std::string(r.processed)) : notes::SqlValue()});
        !s)
      die(s.error());
    if (auto s = stmt->run(); !s) die(s.error());
  }
}

}  // namespace velto::mcp::fixture
