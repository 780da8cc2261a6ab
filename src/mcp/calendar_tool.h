#pragma once
// upcoming_meetings: the meetings of the next days from the calendars connected in the
// notetaker's settings, fetched afresh on every call. One answer lists at most 500 meetings and
// 512 KB of them, in calendar order; when more were found, its "note" says how many were left
// out.

#include <chrono>
#include <functional>

#include "mcp/tool.h"

namespace velto::mcp {

McpTool upcoming_meetings_tool();

// The calendar links stored in "notetaker/settings.json" of the data folder; none when the file
// is missing or not an acceptable settings object.
std::vector<std::string> stored_calendar_urls(const std::filesystem::path& data_dir);

}  // namespace velto::mcp
