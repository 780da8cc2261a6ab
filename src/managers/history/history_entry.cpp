/*
 * Builds the JSON for history records and their change events. The ordered type keeps keys in the
 * order they are assigned, so moving an assignment changes the output.
 */
#include "managers/history/history_entry.h"

namespace velto::history {

namespace {
nlohmann::ordered_json optional_text(const std::optional<std::string>& text) {
  // Both branches name the JSON type because a string and nullptr share no common type.
  return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
}
}  // namespace

nlohmann::ordered_json to_json(const HistoryEntry& e) {
  nlohmann::ordered_json j;
  j["id"] = e.id;
  j["file_name"] = e.file_name;
  j["timestamp"] = e.timestamp;
  j["saved"] = e.saved;
  j["title"] = e.title;
  j["transcription_text"] = e.transcription_text;
  j["post_processed_text"] = optional_text(e.post_processed_text);
  j["post_process_prompt"] = optional_text(e.post_process_prompt);
  j["post_process_requested"] = e.post_process_requested;
  j["duration_ms"] = e.duration_ms ? nlohmann::ordered_json(*e.duration_ms) : nlohmann::ordered_json(nullptr);
  return j;
}

nlohmann::ordered_json to_json(const HistoryUpdatePayload& p) {
  nlohmann::ordered_json j;
  // Added and Updated carry the whole entry, while Deleted and Toggled carry just the id; the
  // payload's unused field is left out.
  switch (p.action) {
    case HistoryUpdatePayload::Action::Added:
      j["action"] = "added";
      j["entry"] = to_json(p.entry);
      break;
    case HistoryUpdatePayload::Action::Updated:
      j["action"] = "updated";
      j["entry"] = to_json(p.entry);
      break;
    case HistoryUpdatePayload::Action::Deleted:
      j["action"] = "deleted";
      j["id"] = p.id;
      break;
    case HistoryUpdatePayload::Action::Toggled:
      j["action"] = "toggled";
      j["id"] = p.id;
      break;
  }
  return j;
}

}  // namespace velto::history
