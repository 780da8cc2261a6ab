#pragma once
// The notetaker's own settings, kept apart from the application settings in
// "notetaker/settings.json": the record, its defaults, the file's exact text and its strict
// reader. The desktop notetaker and the MCP server read the file with the same rules.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "utils/result.h"

namespace velto::notetaker {

// Screen edge the recording widget docks to.
enum class WidgetPosition { Bottom, Top, Left, Right };
// Language of the calls; picks the meeting's speech model.
enum class MeetingLanguage { English, French, Hinglish, Dictation };

std::string_view widget_position_name(WidgetPosition p);
std::optional<WidgetPosition> widget_position_from_name(std::string_view name);
std::string_view meeting_language_name(MeetingLanguage l);
std::optional<MeetingLanguage> meeting_language_from_name(std::string_view name);

// Fields in declaration order, which is also the key order of the file and of the JSON form.
struct NotetakerSettings {
  std::vector<std::string> calendar_urls;  // private iCal addresses
  bool popup_enabled = true;
  uint32_t popup_lead_seconds = 60;  // stored as given; clamped to 15..600 where it is used
  bool auto_start = false;
  WidgetPosition widget_position = WidgetPosition::Right;
  double widget_offset = 0.5;  // 0 start of the edge, 0.5 centre, 1 end
  bool keep_audio = false;
  bool consent_acknowledged = false;  // no recording starts without it
  bool auto_summary = false;
  MeetingLanguage meeting_language = MeetingLanguage::English;
  bool pause_music = true;
  bool menu_bar_meeting = true;
  bool show_live_panel = true;
  bool auto_stop = true;
  bool detect_calls = true;

  bool operator==(const NotetakerSettings&) const = default;
};

// The file's text: pretty-printed, two-space indent, every key in order, no final line break.
std::string write_notetaker_settings_text(const NotetakerSettings& settings);

// Parses a file's bytes: one object (or an array of the fields in order) followed only by
// whitespace. Unknown keys are skipped; missing keys take their defaults; a repeated key, a
// null, a value of the wrong type or range, or a second value fails with a short reason.
Result<NotetakerSettings> parse_notetaker_settings(std::string_view text);

// Reads the file; any read or parse failure gives the defaults, silently, and so does anything
// but a regular file in its place (a FIFO is never opened). Never writes.
NotetakerSettings load_notetaker_settings(const std::filesystem::path& path);

// Replaces the file's whole content through a synced temporary file of its own and a rename
// (write_file_atomically), so a crash leaves either the old or the new file and no link in the
// folder is written through. A file already there that does not parse is kept as
// "settings.json.bad" beside it first (replacing an older one), so what it held can be
// recovered by hand. A folder, FIFO or device in the file's place is left alone and the save
// fails. Errors carry the system's text.
Status write_notetaker_settings_file(const std::filesystem::path& path, const NotetakerSettings& settings);

// The JSON form on the command interface (the same keys and values as the file).
nlohmann::ordered_json to_json(const NotetakerSettings& settings);
// The command argument: an object whose missing keys take the defaults, read by the file's
// rules (unknown keys skipped).
Result<NotetakerSettings> notetaker_settings_from_json(const nlohmann::json& value);

// "settings.json" inside the notetaker folder.
inline constexpr const char* kNotetakerSettingsFile = "settings.json";

}  // namespace velto::notetaker
