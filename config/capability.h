#pragma once
// Which window may call what. Every call from a page passes `check` before it reaches the
// command dispatcher or a plugin: plugin commands ("plugin:<name>|<command>") by the grant table,
// application commands by the calling window's allow-list (only "main" changes settings, paths
// and scripts), and the events a page sends to the others by the window's own list
// (`check_event`). Each window gets what its pages call: only "main" reads files, stores and API
// keys, opens links, exits or updates, and of the notetaker's windows only the meeting popup
// starts a recording. Pages not served from the application's own scheme may call nothing. The
// file-system and opener plugins narrow their arguments further with the global scopes, and a
// resource (a store) is the window's that opened it: every page may call "resources|close", on
// its own resources alone.
// Immutable once built; any thread may read it.

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "utils/result.h"

namespace velto::config {

inline constexpr const char* kWindowLabels[] = {"main", "recording_overlay", "dictation_card",
                                                "notetaker_panel", "notetaker_popup", "notetaker_widget"};

struct Capability {
  // Plugin command key -> the window labels granted it.
  std::map<std::string, std::set<std::string>> plugin_grants;
  // Window label -> the application commands its page calls; a label absent here calls none.
  // Nothing (std::nullopt) stands for every application command.
  std::map<std::string, std::optional<std::set<std::string>>> app_commands;
  // Window label -> the events its page sends through "plugin:event|emit" and "emit_to"; a label
  // absent here sends none. The back end's own events are not limited.
  std::map<std::string, std::set<std::string>> page_events;
  // Global scopes: fs paths and opener URLs ("$APPDATA", "$RESOURCE" placeholders).
  std::vector<std::string> fs_allow;
  std::vector<std::string> opener_allow;

  // The application's capability.
  static Capability application();

  // Success, or the refusal text: "<key> not allowed on window \"<label>\"" (or "... from a
  // page not served by the application").
  Status check(const std::string& label, bool local_page, const std::string& key) const;

  // Success when the page of `label` may send `event` to the pages, or the refusal text:
  // "sending the event <event> not allowed on window \"<label>\"".
  Status check_event(const std::string& label, const std::string& event) const;

  // Whether `path` (made absolute and normalised; symbolic links followed where they exist) lies
  // within the fs scope.
  bool fs_allowed(const std::filesystem::path& path, const std::filesystem::path& resource_dir,
                  const std::filesystem::path& app_data_dir) const;
  bool opener_allowed(const std::string& url) const;
};

// "*" matches within one path segment, "**" across any number of segments.
bool glob_match(const std::string& pattern, const std::string& text);

}  // namespace velto::config
