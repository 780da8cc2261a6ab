/*
 * Builds one list of tools and serves both the definitions and the calls from it, so what is
 * listed and what can be called stay in step. A new tool needs only a push_back here.
 */
#include "mcp/tool_registry.h"

#include "mcp/calendar_tool.h"
#include "mcp/dictation_tool.h"
#include "mcp/note_tools.h"

namespace velto::mcp {

const std::vector<McpTool>& registered_tools() {
  // Built on the first call and kept until exit, so the returned reference stays valid.
  static const std::vector<McpTool> tools = [] {
    std::vector<McpTool> t;
    t.push_back(search_notes_tool());
    t.push_back(get_note_tool());
    t.push_back(list_people_tool());
    t.push_back(list_folders_tool());
    t.push_back(upcoming_meetings_tool());
    t.push_back(search_dictations_tool());
    return t;
  }();
  return tools;
}

json tool_definitions() {
  json list = json::array();
  for (const auto& tool : registered_tools()) list.push_back(tool.definition);
  return list;
}

ToolOutcome call_tool(const std::filesystem::path& data_dir, std::string_view name, const json& arguments) {
  for (const auto& tool : registered_tools())
    if (tool.name == name) return tool.run(data_dir, arguments);
  return ToolOutcome::failure("Unknown tool: " + std::string(name));
}

}  // namespace velto::mcp
