#pragma once
// Meetings recorded by Wispr Flow brought into the notes library: its database (read-only) and
// the per-meeting event files beside it become notes with the source "wispr". A meeting that was
// imported before is known by its note id "wispr-<id>" and skipped.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "notetaker/import/import_report.h"
#include "notetaker/store/notes_store.h"
#include "notetaker/store/notes_types.h"
#include "notetaker/store/sqlite_handle.h"
#include "utils/result.h"

namespace velto::notes_import {

inline constexpr const char* kWisprNotInstalled = "Wispr Flow isn't installed on this computer.";
inline constexpr const char* kWisprNotice = "Imported from Wispr Flow";

// Speaker id → display name; an id keeps the first name stored for it.
using SpeakerNames = std::unordered_map<std::string, std::string>;

// The user's home folder: HOME, else the account's home in the user database.
std::optional<std::filesystem::path> home_folder();

// "<home>/Library/Application Support/Wispr Flow" when it holds a regular "flow.sqlite".
std::optional<std::filesystem::path> find_wispr_dir(const std::optional<std::filesystem::path>& home);
// Read-only, by URI (with "%", "?" and "#" escaped), then once more as immutable.
Result<notes::SqliteDb> open_wispr_db(const std::filesystem::path& wispr_dir);
// The JSON objects of a file of one JSON value per line; anything unreadable counts as empty.
std::vector<nlohmann::json> read_ndjson_objects(const std::filesystem::path& path);
std::vector<nlohmann::json> parse_ndjson_objects(std::string_view text);
void merge_speaker_names(SpeakerNames& names, const nlohmann::json& value);
std::vector<notes::TranscriptSegment> segments_from_wispr_events(const std::vector<nlohmann::json>& events,
                                                                 const SpeakerNames& names);
// RFC 3339 and the "YYYY-MM-DD HH:MM:SS[.f][ ][+hh:mm|+hhmm]" forms; ms since the epoch, UTC.
std::optional<int64_t> parse_wispr_time(std::string_view text);

struct WisprImportContext {
  notes::NotesStore& store;
  std::optional<std::filesystem::path> home;
  std::function<void()> meetings_changed;  // once, after at least one note was written
};

// Reads every meeting first (stopping at the first database error, before anything is written),
// then writes the new ones one by one.
Result<ImportReport> import_wispr_flow(const WisprImportContext& context);
// Meetings an import would still bring in; nothing when Wispr Flow is missing or unreadable.
std::optional<uint32_t> count_pending_wispr_meetings(const WisprImportContext& context);

}  // namespace velto::notes_import
