#pragma once
// The history records as the front end receives them.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace velto::history {

// One row of transcription_history.
struct HistoryEntry {
  int64_t id = 0;
  std::string file_name;
  int64_t timestamp = 0;  // Unix seconds
  bool saved = false;
  std::string title;
  std::string transcription_text;
  std::optional<std::string> post_processed_text;
  std::optional<std::string> post_process_prompt;
  bool post_process_requested = false;
  // The recording's length from its header, read as the entry is handed out (the database does
  // not keep it); none when there is no recording or it gives no length.
  std::optional<int64_t> duration_ms;
  friend bool operator==(const HistoryEntry&, const HistoryEntry&) = default;
};

// The payload of "history-update-payload", tagged by "action".
struct HistoryUpdatePayload {
  enum class Action { Added, Updated, Deleted, Toggled };
  Action action = Action::Added;
  HistoryEntry entry;  // Added, Updated
  int64_t id = 0;      // Deleted, Toggled

  static HistoryUpdatePayload added(HistoryEntry e) { return {Action::Added, std::move(e), 0}; }
  static HistoryUpdatePayload updated(HistoryEntry e) { return {Action::Updated, std::move(e), 0}; }
  static HistoryUpdatePayload deleted(int64_t id) { return {Action::Deleted, {}, id}; }
  static HistoryUpdatePayload toggled(int64_t id) { return {Action::Toggled, {}, id}; }
};

inline constexpr const char* kHistoryUpdateEvent = "history-update-payload";

// Keys in the documented order; absent texts are null.
nlohmann::ordered_json to_json(const HistoryEntry& entry);
nlohmann::ordered_json to_json(const HistoryUpdatePayload& payload);

}  // namespace velto::history
