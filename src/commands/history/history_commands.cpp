/*
 * Holds the bodies of the history commands as plain functions over a history manager, which does
 * the storage work. They check or convert the arguments, pass on the manager's errors, and shape
 * results for the front end. The two settings updates store the new value and then clean up old
 * entries at once.
 */
#include "commands/history/history_commands.h"

#include <fmt/format.h>

#include "managers/dictation_stats/first_name.h"
#include "managers/history/recording_files.h"
#include "utils/utf8.h"

namespace velto::commands {

nlohmann::ordered_json to_json(const PaginatedHistory& page) {
  nlohmann::ordered_json j;
  // Set up front so that a page without entries gives [] and not null.
  j["entries"] = nlohmann::ordered_json::array();
  for (const auto& e : page.entries) j["entries"].push_back(history::to_json(e));
  j["has_more"] = page.has_more;
  return j;
}

Result<PaginatedHistory> get_history_entries(history::HistoryManager& manager, std::optional<int64_t> cursor,
                                             std::optional<uint64_t> limit) {
  auto page = manager.get_entries(cursor, limit);
  // The manager's error text is passed on unchanged.
  if (!page.ok()) return std::move(page).take_error();
  return PaginatedHistory{std::move(page->entries), page->has_more};
}

Status toggle_history_entry_saved(history::HistoryManager& manager, int64_t id) { return manager.toggle_saved(id); }

Status delete_history_entry(history::HistoryManager& manager, int64_t id) { return manager.delete_entry(id); }

Result<std::string> get_audio_file_path(const history::HistoryManager& manager, const std::string& file_name) {
  auto path = history::recording_path(manager.recordings_dir(), file_name);
  if (!path) return make_error("Invalid file path");
  std::string text = path->string();
  // The path is answered as a JSON string, which must be UTF-8, while a file system path may hold
  // other bytes.
  if (!is_valid_utf8(text)) return make_error("Invalid file path");
  return text;
}

Status update_history_limit(history::HistoryManager& manager, uint64_t limit) {
  manager.settings().set_history_limit(limit);
  // The new limit stays stored even if this cleanup fails and its error is returned.
  return manager.cleanup_old_entries();
}

Status update_recording_retention_period(history::HistoryManager& manager, const std::string& period) {
  auto value = history::parse_retention_period(period);
  // An unknown period returns here, before the setting or any entry is touched.
  if (!value) return make_error(fmt::format("Invalid retention period: {}", period));
  manager.settings().set_recording_retention_period(*value);
  return manager.cleanup_old_entries();
}

Result<dictation_stats::DictationStats> get_dictation_stats(history::HistoryManager& manager) {
  return dictation_stats::compute_dictation_stats(manager, dictation_stats::user_first_name());
}

}  // namespace velto::commands
