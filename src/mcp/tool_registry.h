#pragma once
// The tools the server offers, in the order "tools/list" shows them.

#include <filesystem>
#include <string_view>
#include <vector>

#include "mcp/tool.h"

namespace velto::mcp {

// search_notes, get_note, list_people, list_folders, upcoming_meetings, search_dictations.
const std::vector<McpTool>& registered_tools();

// The definitions of every registered tool, as a JSON array.
json tool_definitions();

// Runs the tool with that exact (case-sensitive) name; "Unknown tool: <name>" otherwise.
ToolOutcome call_tool(const std::filesystem::path& data_dir, std::string_view name, const json& arguments);

}  // namespace velto::mcp
