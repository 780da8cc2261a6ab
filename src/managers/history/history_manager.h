#pragma once
// The transcription history: one row of "history.db" per dictation with its WAV recording in
// "recordings", daily statistics, retention, and the "history-update-payload" announcements.
//
// The manager holds no connection: every operation opens its own and closes it when done, so
// any thread may call any operation at the same time (SQLite's locks and a 5,000 ms busy wait
// serialise writers). Errors are the database's or file system's text.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "managers/history/history_entry.h"
#include "managers/history/history_settings.h"
#include "managers/history/local_time.h"
#include "managers/history/log_target.h"
#include "managers/history/sqlite_connection.h"
#include "platform/shell/event_emitter.h"
#include "utils/clock.h"
#include "utils/result.h"

namespace velto::history {

struct HistoryManagerOptions {
  std::filesystem::path data_dir;                  // empty: the application data folder
  std::shared_ptr<shell::EventEmitter> emitter;    // none: events are dropped
  std::shared_ptr<HistorySettings> settings;       // none: in-memory defaults
  std::shared_ptr<Clock> clock;                    // entry times and retention; none: the real clock
  std::optional<LocalZone> zone;                   // none: the system time zone
};

struct HistoryPage {
  std::vector<HistoryEntry> entries;  // highest id first
  bool has_more = false;
};

// One row of dictation_days.
struct DictationDay {
  std::string day;
  int64_t dictations = 0;
  int64_t words = 0;
  int64_t timed_words = 0;
  int64_t duration_ms = 0;
};

class HistoryManager {
 public:
  // Creates the recordings folder when missing and brings "history.db" to the current schema
  // (converting legacy version tracking, seeding the statistics once). Any failure but the
  // seeding is returned; the application does not start without its history.
  static Result<std::shared_ptr<HistoryManager>> create(HistoryManagerOptions options);

  HistoryManager(const HistoryManager&) = delete;
  HistoryManager& operator=(const HistoryManager&) = delete;

  const std::filesystem::path& recordings_dir() const { return recordings_dir_; }
  const std::filesystem::path& db_path() const { return db_path_; }
  HistorySettings& settings() const { return *settings_; }
  int64_t now() const { return clock_->unix_seconds(); }
  const LocalZone& zone() const { return zone_; }
  Result<Connection> open_connection() const;

  // Stores a dictation whose recording `file_name` lies in the recordings folder, counts it in
  // the day statistics, prunes by the retention setting and announces it as "added". When the
  // pruning fails the entry stays stored and counted but the call fails and nothing is sent.
  Result<HistoryEntry> save_entry(const std::string& file_name, const std::string& transcription_text,
                                  bool post_process_requested, std::optional<std::string> post_processed_text,
                                  std::optional<std::string> post_process_prompt);

  // The newest entry with a non-empty transcript, if any.
  Result<std::optional<HistoryEntry>> get_latest_entry() const;
  Result<std::optional<HistoryEntry>> get_entry_by_id(int64_t id) const;

  // With a limit: at most min(limit, 100) entries below `cursor` (when given), newest id first,
  // and whether more follow. Without a limit: every entry, the cursor ignored.
  Result<HistoryPage> get_entries(std::optional<int64_t> cursor, std::optional<uint64_t> limit) const;
  // Entries with timestamp >= since, newest first, at most `max`.
  Result<std::vector<HistoryEntry>> entries_since(int64_t since, int64_t max) const;
  // Rows of dictation_days with at least one dictation.
  Result<std::vector<DictationDay>> dictation_days() const;

  // Flips `saved` and announces "toggled"; a missing id fails with "Query returned no rows".
  Status toggle_saved(int64_t id);
  // Removes the entry and its recording (a file that cannot be removed is only logged) and
  // announces "deleted", also when no such entry existed.
  Status delete_entry(int64_t id);

  // Replaces the texts of an entry and announces "updated". An entry whose transcript was blank
  // is counted into the statistics of its day now. A missing id fails "History entry {} not found".
  Result<HistoryEntry> update_transcription(int64_t id, const std::string& transcription_text,
                                            std::optional<std::string> post_processed_text,
                                            std::optional<std::string> post_process_prompt);

  // Recordings in the folder that no entry names: dictations the process did not live to save
  // (killed or crashed while transcribing, or whose entry could not be written). Each one that
  // reads as a WAV file with audio becomes a failed entry (an empty transcript) with its
  // recording, dated by the recording's name, so the history shows it and it can be transcribed
  // again; like every failed entry it stays until then (retention leaves it alone). Announced as
  // "added". Call at start-up, before anything records. Returns the entries made.
  Result<std::vector<HistoryEntry>> take_up_unsaved_recordings();

  // Applies the retention setting: removes unsaved entries and their recordings. Failed entries
  // (an empty transcript) are kept and do not count against the history limit.
  Status cleanup_old_entries();
  // Removes each row, then its recording; returns how many files were removed.
  Result<uint64_t> delete_entries(const std::vector<std::pair<int64_t, std::string>>& entries);

  // Adds one dictation to its local day; failures are logged, never returned.
  void record_dictation_day(Connection& conn, int64_t timestamp, std::string_view transcription_text,
                            std::string_view file_name);
  // Counts every existing entry with a transcript into dictation_days.
  Status seed_dictation_stats(Connection& conn);

  // Sends "history-update-payload"; a failure is logged and ignored.
  void emit_history_updated(const HistoryUpdatePayload& payload);

 private:
  HistoryManager(HistoryManagerOptions options, std::filesystem::path recordings_dir, std::filesystem::path db_path);
  Status init_database();

  std::filesystem::path recordings_dir_;
  std::filesystem::path db_path_;
  std::shared_ptr<shell::EventEmitter> emitter_;
  std::shared_ptr<HistorySettings> settings_;
  std::shared_ptr<Clock> clock_;
  LocalZone zone_;
};

// A title from the local time of saving: "July  5, 2026 -  3:07PM", or "Recording {ts}" for a
// time without a calendar date.
std::string history_title(const LocalZone& zone, int64_t timestamp);

}  // namespace velto::history
