#pragma once
// The MCP server behind `velto mcp`: JSON-RPC 2.0 over standard input and output, one message
// per line, answered in order on the reading thread. It opens the user's databases read-only
// and never writes a file.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "mcp/tool.h"

namespace velto::mcp {

inline constexpr const char* kProtocolVersion = "2025-06-18";
inline constexpr const char* kServerName = "velto";
inline constexpr const char* kServerVersion = "0.1.6";
inline constexpr const char* kInstructions =
    "Velto is the user's dictation and meeting-notes app. Its notes are calls Velto recorded plus notes imported "
    "from Wispr Flow and Granola. Use search_notes to find a call (by words, person or date), then get_note for "
    "its summary and full transcript. Times are in the user's local time zone.";

// Portable "Data" folder, else VELTO_DATA_DIR (even empty), else $XDG_DATA_HOME/<app id> for an
// absolute XDG_DATA_HOME, else $HOME/.local/share/<app id>; nothing without HOME.
std::optional<std::filesystem::path> resolve_mcp_data_dir();

json mcp_error_response(const json& id, int64_t code, std::string_view message);

// The answer to one input line (without its line feed), or nothing for blank lines and
// notifications.
std::optional<std::string> handle_line(const std::filesystem::path& data_dir, std::string_view line);

// Far above any request a client sends (a tool call with its arguments): a longer line is
// dropped unread and answered with an Invalid Request error (-32600, id null).
inline constexpr size_t kMaxLineBytes = size_t{1} << 20;

// Serves until end of input, a read error, a line of invalid UTF-8, or a failed write.
void serve(int in_fd, int out_fd, const std::filesystem::path& data_dir);

}  // namespace velto::mcp
