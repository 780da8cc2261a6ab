#pragma once
// search_dictations: the voice-typing history ("history.db", table transcription_history),
// read with one read-only query per call.

#include "mcp/tool.h"

namespace velto::mcp {

McpTool search_dictations_tool();

}  // namespace velto::mcp
