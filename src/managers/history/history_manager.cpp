/*
 * Stores dictations in an SQLite file beside a folder of recordings, and keeps counts per day that
 * outlive deleted entries. create prepares the folder and brings the database up to date before
 * handing out a manager. After that each operation opens its own connection. Saving or updating an
 * entry writes the row and its day count in one transaction, and the change event goes out once
 * that has been committed. Saving also prunes old entries according to the retention setting.
 */
#include "managers/history/history_manager.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <system_error>
#include <tuple>

#include "audio_toolkit/audio/utils/wav_track.h"
#include "lib/data_dirs.h"
#include "logging/log.h"
#include "managers/history/history_schema.h"
#include "managers/history/history_search.h"
#include "managers/history/recording_files.h"
#include "managers/history/word_count.h"
#include "utils/database_files.h"

namespace velto::history {

namespace {

// Callers append their own WHERE and ORDER BY. EntryReader looks up each of these names, so a
// column added to one has to be added to the other.
constexpr const char* kEntryColumns =
    "SELECT id, file_name, timestamp, saved, title, transcription_text, post_processed_text, "
    "post_process_prompt, post_process_requested FROM transcription_history";

// Reads rows into entries by column name, so every entry query selects the same nine columns,
// and gives each entry the length of its recording in `recordings`.
class EntryReader {
 public:
  // Column positions are looked up once per statement and reused for each row, so a reader fits
  // only statements with the same column layout.
  EntryReader(const Statement& s, const std::filesystem::path& recordings)
      : recordings_(recordings),
        id_(s.column_index("id")),
        file_name_(s.column_index("file_name")),
        timestamp_(s.column_index("timestamp")),
        saved_(s.column_index("saved")),
        title_(s.column_index("title")),
        text_(s.column_index("transcription_text")),
        pp_text_(s.column_index("post_processed_text")),
        pp_prompt_(s.column_index("post_process_prompt")),
        pp_requested_(s.column_index("post_process_requested")) {}

  HistoryEntry read(const Statement& s) const {
    HistoryEntry e;
    e.id = s.column_int64(id_);
    e.file_name = s.column_text(file_name_);
    e.timestamp = s.column_int64(timestamp_);
    e.saved = s.column_int64(saved_) != 0;
    e.title = s.column_text(title_);
    e.transcription_text = s.column_text(text_);
    e.post_processed_text = s.column_optional_text(pp_text_);
    e.post_process_prompt = s.column_optional_text(pp_prompt_);
    e.post_process_requested = s.column_int64(pp_requested_) != 0;
    // Not a column: the length comes from the recording itself, so listing entries also costs a
    // look at the file system for each row.
    e.duration_ms = recording_length_ms(recordings_, e.file_name);
    return e;
  }

 private:
  // Held by reference, so the path must outlive the reader.
  const std::filesystem::path& recordings_;
  int id_, file_name_, timestamp_, saved_, title_, text_, pp_text_, pp_prompt_, pp_requested_;
};

// Steps the statement until it reports no further row. An error part-way discards the rows already
// read, so callers get a full list or an error.
Result<std::vector<HistoryEntry>> read_entries(Statement& stmt, const std::filesystem::path& recordings) {
  std::vector<HistoryEntry> out;
  EntryReader reader(stmt, recordings);
  while (true) {
    auto row = stmt.step();
    if (!row.ok()) return std::move(row).take_error();
    if (!*row) return out;
    out.push_back(reader.read(stmt));
  }
}

// A missing row is a success holding an empty optional, which lets callers tell "not found" from a
// database error.
Result<std::optional<HistoryEntry>> read_one_entry(Statement& stmt, const std::filesystem::path& recordings) {
  auto rows = read_entries(stmt, recordings);
  if (!rows.ok()) return std::move(rows).take_error();
  if (rows->empty()) return std::optional<HistoryEntry>{};
  return std::optional<HistoryEntry>{std::move(rows->front())};
}

// Takes the caller's connection, so that update_transcription can read its own uncommitted changes
// inside the transaction.
Result<std::optional<HistoryEntry>> entry_by_id(Connection& conn, int64_t id, const std::filesystem::path& recordings) {
  auto stmt = conn.prepare(fmt::format("{} WHERE id = ?1", kEntryColumns));
  if (!stmt.ok()) return std::move(stmt).take_error();
  stmt->bind(1, id);
  return read_one_entry(*stmt, recordings);
}

// Runs `body` inside one write transaction so a process killed part-way leaves none of it.
template <class F>
auto in_transaction(Connection& conn, F&& body) -> decltype(body()) {
  // IMMEDIATE takes the write lock up front. A plain BEGIN would take it at the first write, which
  // could then fail after the body had already read.
  if (auto st = conn.exec("BEGIN IMMEDIATE"); !st.ok()) return make_error(st.error());
  auto result = body();
  if (!result.ok()) {
    // SQLite ends the transaction by itself on some errors, such as a full disk, and a ROLLBACK
    // would then fail. The body's own error is the one returned.
    if (conn.in_transaction()) (void)conn.exec("ROLLBACK");
    return result;
  }
  if (auto st = conn.exec("COMMIT"); !st.ok()) {
    // A COMMIT that fails because the database is busy leaves the transaction open, so it is
    // closed here.
    if (conn.in_transaction()) (void)conn.exec("ROLLBACK");
    return make_error(st.error());
  }
  return result;
}

}  // namespace

std::string history_title(const LocalZone& zone, int64_t timestamp) {
  auto local = zone.to_local(timestamp);
  // When the zone cannot convert the timestamp, the title falls back to the raw number, as in
  // "Recording 1700000000".
  if (!local) return fmt::format("Recording {}", timestamp);
  return format_title(*local);
}

HistoryManager::HistoryManager(HistoryManagerOptions options, std::filesystem::path recordings_dir,
                               std::filesystem::path db_path)
    : recordings_dir_(std::move(recordings_dir)),
      db_path_(std::move(db_path)),
      emitter_(options.emitter ? std::move(options.emitter) : std::make_shared<shell::NullEmitter>()),
      settings_(options.settings ? std::move(options.settings) : std::make_shared<InMemoryHistorySettings>()),
      clock_(options.clock ? std::move(options.clock) : shared_real_clock()),
      zone_(options.zone ? *options.zone : LocalZone::system()) {}

// The manager is returned only when its folder exists and its database is migrated; otherwise the
// caller gets the error and no half-ready object.
Result<std::shared_ptr<HistoryManager>> HistoryManager::create(HistoryManagerOptions options) {
  std::filesystem::path data_dir = options.data_dir.empty() ? app_data_dir() : options.data_dir;
  if (data_dir.empty()) return make_error("Failed to get app data directory: unknown path");
  auto recordings = data_dir / "recordings";
  auto db_path = data_dir / "history.db";

  std::error_code ec;
  // If the check itself fails it reads as "not there", and creating the folder then gives the
  // error to report.
  if (!std::filesystem::exists(recordings, ec)) {
    std::filesystem::create_directories(recordings, ec);
    if (ec) return make_error(fmt::format("Failed to create recordings directory {}: {}", recordings.string(), ec.message()));
    log::debug(kLogTarget, "Created recordings directory: {}", recordings.string());
  }
  if (int removed = remove_partial_recordings(recordings); removed > 0)
    log::info(kLogTarget, "Removed {} unfinished recordings left by an earlier run", removed);

  // A database this start could not make (a full disk) is removed again, so that the next
  // start makes it anew rather than taking an empty file for it.
  const DatabaseFiles before(db_path);
  std::shared_ptr<HistoryManager> manager(new HistoryManager(std::move(options), recordings, db_path));
  log::info(kLogTarget, "Initializing database at {}", db_path.string());
  // The record of existing files above was made before this call, the first to open the database,
  // so files that were already there can be told from new ones.
  if (auto st = manager->init_database(); !st.ok()) {
    for (const auto& file : before.remove_unmade())
      log::info(kLogTarget, "Removed {}, which could not be made", file.string());
    return make_error(st.code(), st.error());
  }
  return manager;
}

// With a fresh connection per operation there is no shared handle to guard, and transactions of
// different callers stay apart.
Result<Connection> HistoryManager::open_connection() const { return Connection::open(db_path_); }

// The order matters: legacy tracking is converted before the version is read, so the number
// compared below is the one that step leaves behind.
Status HistoryManager::init_database() {
  auto conn = open_connection();
  if (!conn.ok()) return std::move(conn).take_error();
  if (auto st = convert_legacy_tracking(*conn); !st.ok()) return st;

  auto before = conn->query_int64("PRAGMA user_version");
  if (!before.ok()) return std::move(before).take_error();
  log::debug(kLogTarget, "Database version before migration: {}", *before);

  if (auto st = migrate_to_latest(*conn); !st.ok()) return st;

  auto after = conn->query_int64("PRAGMA user_version");
  if (!after.ok()) return std::move(after).take_error();

  if (*before < *after) {
    log::info(kLogTarget, "Database migrated from version {} to {}", *before, *after);
    // Day counts are seeded only when this migration crosses from version 4 or lower to a later
    // one. Going from 3 to 5 seeds; starting at 5 does not, since counting the same entries again
    // would add them to the existing totals. A new database passes here too but has no entries to
    // count.
    if (*before <= 4 && *after > 4) {
      if (auto st = seed_dictation_stats(*conn); !st.ok())
        log::error(kLogTarget, "Failed to backfill dictation stats: {}", st.error());
    }
  } else {
    log::debug(kLogTarget, "Database already at latest version {}", *after);
  }
  // Without it search_dictations reads every entry, so history goes on without it.
  if (auto st = ensure_dictation_search_index(*conn); !st.ok())
    log::warn(kLogTarget, "Could not build the dictation search index: {}", st.error());
  return Status::success();
}

// Stores a finished dictation and returns it with its id. An empty transcript is accepted: it
// stands for a failed dictation, which gets a row but no day count.
Result<HistoryEntry> HistoryManager::save_entry(const std::string& file_name, const std::string& transcription_text,
                                                bool post_process_requested,
                                                std::optional<std::string> post_processed_text,
                                                std::optional<std::string> post_process_prompt) {
  HistoryEntry entry;
  entry.file_name = file_name;
  // Read once, so that the row, its title and the day it counts for agree even when saving runs
  // across midnight.
  entry.timestamp = now();
  entry.title = history_title(zone_, entry.timestamp);
  entry.transcription_text = transcription_text;
  entry.post_processed_text = std::move(post_processed_text);
  entry.post_process_prompt = std::move(post_process_prompt);
  entry.post_process_requested = post_process_requested;
  // Not written to the table; it only completes the entry that is returned and sent out in the
  // event.
  entry.duration_ms = recording_length_ms(recordings_dir_, file_name);

  auto conn = open_connection();
  if (!conn.ok()) return std::move(conn).take_error();

  // The row and its day count land together or not at all.
  auto stored = in_transaction(*conn, [&]() -> Result<int64_t> {
    auto stmt = conn->prepare(
        "INSERT INTO transcription_history (file_name, timestamp, saved, title, transcription_text, "
        "post_processed_text, post_process_prompt, post_process_requested) VALUES (?1, ?2, 0, ?3, ?4, ?5, ?6, ?7)");
    if (!stmt.ok()) return std::move(stmt).take_error();
    stmt->bind(1, std::string_view(entry.file_name))
        .bind(2, entry.timestamp)
        .bind(3, std::string_view(entry.title))
        .bind(4, std::string_view(entry.transcription_text))
        .bind(5, entry.post_processed_text)
        .bind(6, entry.post_process_prompt)
        .bind(7, int64_t{entry.post_process_requested ? 1 : 0});
    if (auto st = stmt->run(); !st.ok()) return make_error(st.error());
    // Read before the day count is written, because that insert on the same connection can replace
    // the last row id.
    int64_t id = conn->last_insert_rowid();
    record_dictation_day(*conn, entry.timestamp, entry.transcription_text, entry.file_name);
    return id;
  });
  if (!stored.ok()) return std::move(stored).take_error();
  entry.id = *stored;
  log::debug(kLogTarget, "Saved history entry with id {}", entry.id);

  // Runs after the commit because pruning deletes through another connection, which could not
  // write while this transaction held the lock.
  if (auto st = cleanup_old_entries(); !st.ok()) return make_error(st.error());
  emit_history_updated(HistoryUpdatePayload::added(entry));
  return entry;
}

// Adds one dictation to the totals of its local day. It runs on the caller's connection and so
// belongs to the caller's transaction, if there is one. Repeated calls for the same entry add up,
// so callers must make sure an entry is counted once.
void HistoryManager::record_dictation_day(Connection& conn, int64_t timestamp, std::string_view transcription_text,
                                          std::string_view file_name) {
  uint64_t words = count_words(transcription_text);
  // A transcript without words leaves no trace in the totals, so a failed dictation does not
  // extend the day streak.
  if (words == 0) return;
  auto local = zone_.to_local(timestamp);
  if (!local) return;
  std::string day = format_day({local->year, local->month, local->day});

  int64_t duration_ms = 0;
  if (auto path = recording_path(recordings_dir_, file_name)) duration_ms = wav_duration_ms(*path);
  // Words count as timed only when the recording has a length. 120 words over 60,000 ms add 120 to
  // both word columns; the same words without a readable recording add 120 to words and 0 to
  // timed_words and duration_ms, which leaves the speaking pace unchanged.
  int64_t timed_words = duration_ms > 0 ? static_cast<int64_t>(words) : 0;

  // The first dictation of a day inserts the row and later ones add to it; "excluded" is SQLite's
  // name for the values that met the existing row. This relies on day being unique in the table.
  auto stmt = conn.prepare(
      "INSERT INTO dictation_days (day, dictations, words, timed_words, duration_ms) VALUES (?1, 1, ?2, ?3, ?4) "
      "ON CONFLICT(day) DO UPDATE SET dictations = dictations + 1, words = words + excluded.words, "
      "timed_words = timed_words + excluded.timed_words, duration_ms = duration_ms + excluded.duration_ms");
  Status st = stmt.ok() ? stmt->bind(1, std::string_view(day))
                              .bind(2, static_cast<int64_t>(words))
                              .bind(3, timed_words)
                              .bind(4, duration_ms)
                              .run()
                        : Status(std::move(stmt).take_error());
  // Logged and not returned, so a failed count does not make the caller undo the dictation itself.
  if (!st.ok()) log::error(kLogTarget, "Failed to update dictation stats: {}", st.error());
}

// Rebuilds the day totals from the stored entries. It adds to whatever the table holds, so it is
// meant for a table that has not counted these entries yet; init_database sees to that with its
// version check.
Status HistoryManager::seed_dictation_stats(Connection& conn) {
  struct Row {
    int64_t timestamp;
    std::string text;
    std::string file_name;
  };
  // All rows are collected before the first count is written, so the select has finished by the
  // time the same connection starts writing.
  std::vector<Row> rows;
  auto stmt = conn.prepare(
      "SELECT timestamp, transcription_text, file_name FROM transcription_history WHERE transcription_text != ''");
  if (!stmt.ok()) return std::move(stmt).take_error();
  while (true) {
    auto row = stmt->step();
    if (!row.ok()) return std::move(row).take_error();
    if (!*row) break;
    rows.push_back({stmt->column_int64(0), stmt->column_text(1), stmt->column_text(2)});
  }
  for (const auto& r : rows) record_dictation_day(conn, r.timestamp, r.text, r.file_name);
  log::info(kLogTarget, "Seeded dictation stats from {} history entries", rows.size());
  return Status::success();
}

Result<std::optional<HistoryEntry>> HistoryManager::get_latest_entry() const {
  auto conn = open_connection();
  if (!conn.ok()) return std::move(conn).take_error();
  // Failed dictations, whose text is empty, are passed over. The id decides between entries of the
  // same second, in favour of the one saved last.
  auto stmt =
      conn->prepare(fmt::format("{} WHERE transcription_text != '' ORDER BY timestamp DESC, id DESC LIMIT 1", kEntryColumns));
  if (!stmt.ok()) return std::move(stmt).take_error();
  return read_one_entry(*stmt, recordings_dir_);
}

Result<std::optional<HistoryEntry>> HistoryManager::get_entry_by_id(int64_t id) const {
  auto conn = open_connection();
  if (!conn.ok()) return std::move(conn).take_error();
  return entry_by_id(*conn, id, recordings_dir_);
}

// Pages run from the newest id down, with the last id of one page as the cursor of the next. With
// ids 5, 4, 3 and a limit of 2, the first page is 5 and 4 with has_more set, and cursor 4 then
// gives 3. Paging by id keeps a page stable when new entries arrive in between.
Result<HistoryPage> HistoryManager::get_entries(std::optional<int64_t> cursor, std::optional<uint64_t> limit) const {
  auto conn = open_connection();
  if (!conn.ok()) return std::move(conn).take_error();
  HistoryPage page;
  // Without a limit the whole history is returned and the cursor is ignored.
  if (!limit) {
    auto stmt = conn->prepare(fmt::format("{} ORDER BY id DESC", kEntryColumns));
    if (!stmt.ok()) return std::move(stmt).take_error();
    auto rows = read_entries(*stmt, recordings_dir_);
    if (!rows.ok()) return std::move(rows).take_error();
    page.entries = std::move(*rows);
    return page;
  }
  // Capped while still unsigned, so that a huge limit cannot turn negative in the cast. A limit of
  // 0 gives an empty page whose has_more tells whether there are entries.
  int64_t size = static_cast<int64_t>(std::min<uint64_t>(*limit, 100));
  // The limit is ?2 in both forms, so its binding below stays the same when there is no cursor and
  // ?1 is absent.
  auto stmt = conn->prepare(cursor ? fmt::format("{} WHERE id < ?1 ORDER BY id DESC LIMIT ?2", kEntryColumns)
                                   : fmt::format("{} ORDER BY id DESC LIMIT ?2", kEntryColumns));
  if (!stmt.ok()) return std::move(stmt).take_error();
  if (cursor) stmt->bind(1, *cursor);
  // One row more than asked for: if it arrives there is another page, and it is dropped again
  // below.
  stmt->bind(2, size + 1);
  auto rows = read_entries(*stmt, recordings_dir_);
  if (!rows.ok()) return std::move(rows).take_error();
  page.entries = std::move(*rows);
  if (static_cast<int64_t>(page.entries.size()) > size) {
    page.entries.pop_back();
    page.has_more = true;
  }
  return page;
}

// Entries at exactly `since` are included, and failed dictations are listed as well. SQLite reads
// a negative limit as no limit, so `max` should not be negative.
Result<std::vector<HistoryEntry>> HistoryManager::entries_since(int64_t since, int64_t max) const {
  auto conn = open_connection();
  if (!conn.ok()) return std::move(conn).take_error();
  auto stmt =
      conn->prepare(fmt::format("{} WHERE timestamp >= ?1 ORDER BY timestamp DESC, id DESC LIMIT ?2", kEntryColumns));
  if (!stmt.ok()) return std::move(stmt).take_error();
  stmt->bind(1, since).bind(2, max);
  return read_entries(*stmt, recordings_dir_);
}

// Days come in no fixed order and with their text as stored, so the caller has to parse and sort
// them. Rows that count no dictations are left out.
Result<std::vector<DictationDay>> HistoryManager::dictation_days() const {
  auto conn = open_connection();
  if (!conn.ok()) return std::move(conn).take_error();
  auto stmt = conn->prepare(
      "SELECT day, dictations, words, timed_words, duration_ms FROM dictation_days WHERE dictations > 0");
  if (!stmt.ok()) return std::move(stmt).take_error();
  std::vector<DictationDay> days;
  while (true) {
    auto row = stmt->step();
    if (!row.ok()) return std::move(row).take_error();
    if (!*row) return days;
    days.push_back({stmt->column_text(0), stmt->column_int64(1), stmt->column_int64(2), stmt->column_int64(3),
                    stmt->column_int64(4)});
  }
}

// Saved entries are exempt from pruning, so this also decides whether an entry may expire. An
// unknown id is an error here, unlike in delete_entry.
Status HistoryManager::toggle_saved(int64_t id) {
  auto conn = open_connection();
  if (!conn.ok()) return std::move(conn).take_error();
  // Run as a lambda so that the select is finished and destroyed before the update is prepared on
  // the same connection.
  auto saved = [&]() -> Result<int64_t> {
    auto stmt = conn->prepare("SELECT saved FROM transcription_history WHERE id = ?1");
    if (!stmt.ok()) return std::move(stmt).take_error();
    stmt->bind(1, id);
    auto row = stmt->step();
    if (!row.ok()) return std::move(row).take_error();
    if (!*row) return make_error(kNoRowsError);
    return stmt->column_int64(0);
  }();
  if (!saved.ok()) return std::move(saved).take_error();
  // Any stored value other than 0 counts as saved and is turned into 0.
  bool new_value = *saved == 0;
  auto update = conn->prepare("UPDATE transcription_history SET saved = ?1 WHERE id = ?2");
  if (!update.ok()) return std::move(update).take_error();
  if (auto st = update->bind(1, int64_t{new_value ? 1 : 0}).bind(2, id).run(); !st.ok()) return st;
  log::debug(kLogTarget, "Toggled saved status for entry {}: {}", id, new_value);
  // The event names the entry but not its new state.
  emit_history_updated(HistoryUpdatePayload::toggled(id));
  return Status::success();
}

// Removes the entry and its recording, but leaves the day totals alone: words once dictated still
// count. An unknown id is no error; the DELETE then matches nothing and the event is still sent.
Status HistoryManager::delete_entry(int64_t id) {
  auto entry = get_entry_by_id(id);
  if (!entry.ok()) return std::move(entry).take_error();
  if (*entry) {
    // A name that would leave the recordings folder has no file of ours to remove.
    if (auto path = recording_path(recordings_dir_, (*entry)->file_name)) {
      // A recording that is already gone is fine, and one that cannot be removed is logged without
      // keeping the entry alive.
      std::error_code ec;
      if (std::filesystem::exists(*path, ec) && !std::filesystem::remove(*path, ec))
        log::error(kLogTarget, "Failed to delete audio file {}: {}", (*entry)->file_name, ec.message());
    }
  }
  auto conn = open_connection();
  if (!conn.ok()) return std::move(conn).take_error();
  auto stmt = conn->prepare("DELETE FROM transcription_history WHERE id = ?1");
  if (!stmt.ok()) return std::move(stmt).take_error();
  if (auto st = stmt->bind(1, id).run(); !st.ok()) return st;
  log::debug(kLogTarget, "Deleted history entry with id: {}", id);
  emit_history_updated(HistoryUpdatePayload::deleted(id));
  return Status::success();
}

// Replaces the texts of an entry, for instance after a failed dictation has been transcribed
// again. The timestamp, title and file name stay as they were.
Result<HistoryEntry> HistoryManager::update_transcription(int64_t id, const std::string& transcription_text,
                                                          std::optional<std::string> post_processed_text,
                                                          std::optional<std::string> post_process_prompt) {
  auto conn = open_connection();
  if (!conn.ok()) return std::move(conn).take_error();
  auto not_found = [&] { return make_error(fmt::format("History entry {} not found", id)); };

  // The new texts and, for an entry counted for the first time, its day count land together.
  auto updated = in_transaction(*conn, [&]() -> Result<HistoryEntry> {
    // Read before the UPDATE overwrites it, since the old text decides below whether the entry has
    // been counted.
    auto previous = entry_by_id(*conn, id, recordings_dir_);
    if (!previous.ok()) return std::move(previous).take_error();
    std::optional<std::string> previous_text;
    if (*previous) previous_text = (*previous)->transcription_text;

    auto stmt = conn->prepare(
        "UPDATE transcription_history SET transcription_text = ?1, post_processed_text = ?2, "
        "post_process_prompt = ?3 WHERE id = ?4");
    if (!stmt.ok()) return std::move(stmt).take_error();
    stmt->bind(1, std::string_view(transcription_text))
        .bind(2, post_processed_text)
        .bind(3, post_process_prompt)
        .bind(4, id);
    if (auto st = stmt->run(); !st.ok()) return make_error(st.error());
    // SQLite counts matched rows even when the values stay the same, so zero means that no row has
    // this id.
    if (conn->changes() == 0) return not_found();

    // Read back so that the caller and the event get the full entry, including the columns not
    // touched here.
    auto entry = entry_by_id(*conn, id, recordings_dir_);
    if (!entry.ok()) return std::move(entry).take_error();
    if (!*entry) return not_found();
    log::debug(kLogTarget, "Updated transcription for history entry {}", id);
    // An entry that had no text was not counted when it was saved, so it is counted now, on the
    // day it was recorded. An entry that had 12 words and now has 15 keeps the 12 already counted.
    if (previous_text && is_blank(*previous_text))
      record_dictation_day(*conn, (*entry)->timestamp, transcription_text, (*entry)->file_name);
    return std::move(**entry);
  });
  if (!updated.ok()) return updated;
  // Sent after the commit, so listeners do not hear of a change that was rolled back.
  emit_history_updated(HistoryUpdatePayload::updated(*updated));
  return updated;
}

// Finds recordings that no entry names and gives each an entry with an empty text, so the user can
// transcribe them later. Any matching file without a row is taken as left over, so this has to run
// while no recording is being written to the folder.
Result<std::vector<HistoryEntry>> HistoryManager::take_up_unsaved_recordings() {
  auto conn = open_connection();
  if (!conn.ok()) return std::move(conn).take_error();
  // All file names are loaded at once, so the folder scan needs no query per file.
  std::set<std::string> named;
  {
    auto stmt = conn->prepare("SELECT file_name FROM transcription_history");
    if (!stmt.ok()) return std::move(stmt).take_error();
    while (true) {
      auto row = stmt->step();
      if (!row.ok()) return std::move(row).take_error();
      if (!*row) break;
      named.insert(stmt->column_text(0));
    }
  }
  std::vector<HistoryEntry> found;
  std::error_code ec;
  // A folder that cannot be read ends the scan without an error; what was found up to then is
  // still taken up.
  for (std::filesystem::directory_iterator it(recordings_dir_, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    auto seconds = recording_name_seconds(name);
    // The name must give the second the recording was made, which becomes the entry's timestamp.
    // Other files in the folder are left untouched.
    if (!seconds || named.count(name) || !it->is_regular_file()) continue;
    // Written as it was captured, a recording whose process died still has the lengths its
    // header was last given: the file's size says how much it really holds.
    if (auto extent = audio::read_wav_data_extent(it->path());
        extent && extent->declared_bytes != extent->present_bytes) {
      // A failed repair does not rule the file out: the frame count below decides whether there is
      // audio to take up.
      if (Status repaired = audio::repair_wav_lengths(it->path()); !repaired)
        log::warn(kLogTarget, "Cannot repair the header of {}: {}", name, repaired.error());
      else
        log::info(kLogTarget, "Repaired the header of {}, which an earlier run was still recording", name);
    }
    auto frames = wav_frames(it->path());
    // A file without frames stays on disk and gets no entry, so it will be looked at again on the
    // next call.
    if (!frames || *frames == 0) {
      log::warn(kLogTarget, "Leaving {} alone: it holds no readable audio", name);
      continue;
    }
    HistoryEntry entry;
    entry.file_name = name;
    entry.timestamp = *seconds;
    entry.title = history_title(zone_, entry.timestamp);
    entry.duration_ms = recording_length_ms(recordings_dir_, name);
    found.push_back(std::move(entry));
  }
  if (found.empty()) return found;
  // In the order they were recorded ("velto-{s}.wav" before "velto-{s}-1.wav", then "-2", ...).
  std::sort(found.begin(), found.end(), [](const HistoryEntry& a, const HistoryEntry& b) {
    // Length is compared before text so that numbers sort by value: for the same second, "-2.wav"
    // is shorter and goes before "-10.wav", which plain text order would put first.
    return std::tuple(a.timestamp, a.file_name.size(), a.file_name) <
           std::tuple(b.timestamp, b.file_name.size(), b.file_name);
  });

  auto stored = in_transaction(*conn, [&]() -> Result<bool> {
    // Taken by reference because the new ids are written back into `found`, which is what the
    // events and the caller receive. If one insert fails none is kept, and the files remain
    // unnamed for a later call to find.
    for (auto& entry : found) {
      auto stmt = conn->prepare(
          "INSERT INTO transcription_history (file_name, timestamp, saved, title, transcription_text, "
          "post_processed_text, post_process_prompt, post_process_requested) "
          "VALUES (?1, ?2, 0, ?3, '', NULL, NULL, 0)");
      if (!stmt.ok()) return std::move(stmt).take_error();
      stmt->bind(1, std::string_view(entry.file_name)).bind(2, entry.timestamp).bind(3, std::string_view(entry.title));
      if (auto st = stmt->run(); !st.ok()) return make_error(st.error());
      entry.id = conn->last_insert_rowid();
    }
    // in_transaction needs a Result to judge success by; the value itself is not used.
    return true;
  });
  if (!stored.ok()) return std::move(stored).take_error();
  log::info(kLogTarget, "Took up {} recordings that an earlier run left without a history entry", found.size());
  // Failed entries, which retention leaves alone: there is nothing to prune after them.
  for (const auto& entry : found) emit_history_updated(HistoryUpdatePayload::added(entry));
  return found;
}

// Works in two steps: it first lists the entries to remove, then closes that connection and lets
// delete_entries do the removal. Entries the user saved are not touched and do not use up the
// limit.
Status HistoryManager::cleanup_old_entries() {
  RetentionPeriod period = settings_->recording_retention_period();
  if (period == RetentionPeriod::Never) return Status::success();

  std::vector<std::pair<int64_t, std::string>> doomed;
  {
    auto conn = open_connection();
    if (!conn.ok()) return std::move(conn).take_error();
    // A placeholder, as the statement is prepared in one of the two branches below and checked
    // once after them.
    Result<Statement> stmt = make_error("");
    // Stays 0 when pruning by age, so each row that query selects is removed.
    uint64_t keep = 0;
    // A failed dictation (its transcript empty) keeps its recording until the user transcribes
    // it again or deletes it: retention neither removes it nor counts it against the limit, so
    // the words it holds are never lost to the dictations that follow it.
    if (period == RetentionPeriod::PreserveLimit) {
      keep = settings_->history_limit();
      // Ties in timestamp keep the later row, so the entry just saved is the one kept.
      stmt = conn->prepare(
          "SELECT id, file_name FROM transcription_history WHERE saved = 0 "
          "AND transcription_text != '' ORDER BY timestamp DESC, id DESC");
    } else {
      // Never and PreserveLimit are dealt with above, which leaves the periods that have an age.
      // An entry exactly at the cutoff is still kept.
      int64_t cutoff = now() - *retention_age_seconds(period);
      stmt = conn->prepare(
          "SELECT id, file_name FROM transcription_history WHERE saved = 0 "
          "AND transcription_text != '' AND timestamp < ?1");
      if (stmt.ok()) stmt->bind(1, cutoff);
    }
    if (!stmt.ok()) return std::move(stmt).take_error();
    uint64_t position = 0;
    while (true) {
      auto row = stmt->step();
      if (!row.ok()) return std::move(row).take_error();
      if (!*row) break;
      // Rows arrive newest first when pruning by count, so the first `keep` of them survive. With
      // a limit of 3 and five rows, positions 0 to 2 stay and 3 and 4 are listed for removal.
      if (position++ >= keep) doomed.emplace_back(stmt->column_int64(0), stmt->column_text(1));
    }
  }

  auto removed = delete_entries(doomed);
  if (!removed.ok()) return std::move(removed).take_error();
  if (*removed > 0) {
    if (period == RetentionPeriod::PreserveLimit)
      log::debug(kLogTarget, "Cleaned up {} old history entries by count", *removed);
    else
      log::debug(kLogTarget, "Cleaned up {} old history entries based on retention period", *removed);
  }
  return Status::success();
}

// Returns the number of recordings removed, not of rows, so an entry whose file was already
// missing does not add to it. Each row is deleted on its own: a database error stops the loop and
// leaves the earlier removals in place.
Result<uint64_t> HistoryManager::delete_entries(const std::vector<std::pair<int64_t, std::string>>& entries) {
  if (entries.empty()) return uint64_t{0};
  auto conn = open_connection();
  if (!conn.ok()) return std::move(conn).take_error();
  uint64_t files = 0;
  for (const auto& [id, file_name] : entries) {
    // Row first: a crash in between leaves a stray file, never a row without its recording.
    auto del = conn->prepare("DELETE FROM transcription_history WHERE id = ?1");
    if (!del.ok()) return std::move(del).take_error();
    if (auto st = del->bind(1, id).run(); !st.ok()) return make_error(st.error());
    auto path = recording_path(recordings_dir_, file_name);
    std::error_code ec;
    // The row is gone already, so a missing file or a name outside the recordings folder needs no
    // further step.
    if (!path || !std::filesystem::exists(*path, ec)) continue;
    if (std::filesystem::remove(*path, ec)) {
      log::debug(kLogTarget, "Deleted old WAV file: {}", file_name);
      ++files;
    } else {
      // A file that cannot be removed does not stop the pruning; the remaining entries are still
      // dealt with.
      log::error(kLogTarget, "Failed to delete WAV file {}: {}", file_name, ec.message());
    }
  }
  return files;
}

// Called once the change is in the database. An exception from the emitter is caught and logged,
// because it must not make a stored change look failed to the caller.
void HistoryManager::emit_history_updated(const HistoryUpdatePayload& payload) {
  try {
    // Converting to the plain JSON type sorts the keys by name, so the order set in to_json does
    // not carry over to the event.
    emitter_->emit(kHistoryUpdateEvent, nlohmann::json(to_json(payload)));
  } catch (const std::exception& e) {
    log::error(kLogTarget, "Failed to emit history-updated event: {}", e.what());
  }
}

}  // namespace velto::history
