#pragma once
// Registering the MCP server with Claude Desktop: its configuration file gains (or has repointed)
// an entry that starts this executable with the single argument "mcp". Every file case keeps
// what the user had: a file that cannot be read as a JSON object (or nests deeper than 128
// levels) is never replaced; only the entry's text changes, every other byte of the file stays
// (member order, number text, layout); the file keeps its permissions, and a link is written
// through to the file it names; the file as it was before the first connect is kept beside it
// (with the same permissions), and the new one replaces it only through a synced temporary file.

#include <filesystem>
#include <optional>
#include <string>

#include "utils/result.h"

namespace velto::mcp {

inline constexpr const char* kClaudeBlocked = "Move Velto to Applications and open it from there first.";
inline constexpr const char* kClaudeNoSettingsFolder = "Could not find Claude Desktop's settings folder.";
inline constexpr const char* kClaudeReopenUnavailable =
    "Velto can't quit and reopen Claude Desktop on Linux. Quit Claude Desktop and start it again so it loads Velto.";

// What Settings shows for "Connect to Claude".
struct ClaudeConnection {
  bool desktop_installed = false;  // see claude_desktop_found
  bool desktop_connected = false;
  std::string code_command;
  std::optional<std::string> blocked;
  std::optional<std::string> config_path;
  bool can_reopen = false;  // never here: no way to quit and reopen another application
  bool operator==(const ClaudeConnection&) const = default;
};

// Where the registration looks: this executable's path (or the error getting it) and the
// configuration file (none when no settings folder can be named).
struct ClaudePlaces {
  Result<std::string> exe = make_error("");
  std::optional<std::filesystem::path> config;
};

// The running process: /proc/self/exe, and "$XDG_CONFIG_HOME/Claude/claude_desktop_config.json"
// (XDG_CONFIG_HOME unset or empty: "$HOME/.config"; neither: none).
ClaudePlaces claude_places();
// The same folder rule, for a given environment.
std::optional<std::filesystem::path> claude_desktop_config_path(const char* xdg_config_home, const char* home);

// Whether Claude Desktop has been on this computer: its settings folder holds a file of its own,
// not only the configuration, backup and temporary files that connecting writes there (which
// makes the folder itself, on a computer without Claude Desktop).
bool claude_desktop_found(const std::filesystem::path& config);

// True only when the file's "mcpServers"."velto"."command" is exactly `exe`.
bool claude_config_points_to_exe(const std::filesystem::path& config, const std::string& exe);
// A path run from a mounted image or a translocated copy, where a registration would not last.
bool claude_exe_blocked(const std::string& exe);

Result<ClaudeConnection> claude_connection_status(const ClaudePlaces& places);
Status connect_claude_desktop(const ClaudePlaces& places);

// The backup beside the configuration file.
std::filesystem::path claude_config_backup_path(const std::filesystem::path& config);

}  // namespace velto::mcp
