#pragma once
// Bodies of the history commands, given their decoded arguments. The dispatcher decodes the
// camelCase arguments, runs these as tasks and turns an error into the command's error string.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "managers/dictation_stats/dictation_stats.h"
#include "managers/history/history_entry.h"
#include "managers/history/history_manager.h"
#include "utils/result.h"

namespace velto::commands {

struct PaginatedHistory {
  std::vector<history::HistoryEntry> entries;  // highest id first
  bool has_more = false;
};
nlohmann::ordered_json to_json(const PaginatedHistory& page);

// get_history_entries {cursor?, limit?}: pages of at most 100 entries below `cursor`; without a
// limit every entry (the cursor ignored) and has_more false.
Result<PaginatedHistory> get_history_entries(history::HistoryManager& manager, std::optional<int64_t> cursor,
                                             std::optional<uint64_t> limit);
// toggle_history_entry_saved {id}: result null.
Status toggle_history_entry_saved(history::HistoryManager& manager, int64_t id);
// delete_history_entry {id}: result null; never fails because of the recording file.
Status delete_history_entry(history::HistoryManager& manager, int64_t id);
// get_audio_file_path {fileName}: the recording's path. Only a plain file name inside the
// recordings folder is accepted; anything else, or a path that is not UTF-8, fails with
// "Invalid file path". The file need not exist.
Result<std::string> get_audio_file_path(const history::HistoryManager& manager, const std::string& file_name);
// update_history_limit {limit}: stores the limit, then prunes; a pruning failure is the error
// (the limit stays stored).
Status update_history_limit(history::HistoryManager& manager, uint64_t limit);
// update_recording_retention_period {period}: exact value names only, else "Invalid retention
// period: {}" and nothing stored; then prunes as above.
Status update_recording_retention_period(history::HistoryManager& manager, const std::string& period);
// get_dictation_stats {}.
Result<dictation_stats::DictationStats> get_dictation_stats(history::HistoryManager& manager);

}  // namespace velto::commands
