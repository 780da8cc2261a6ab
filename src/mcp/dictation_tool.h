#pragma once
// search_dictations: the voice-typing history ("history.db", table transcription_history),
// read with one read-only query per call, through its trigram index where the file has one.

#include <cstddef>

#include "mcp/tool.h"

namespace velto::mcp {

// The longest text search_dictations looks for; a longer one is a tool error.
inline constexpr size_t kMaxDictationQueryCharacters = 1'000;

McpTool search_dictations_tool();

}  // namespace velto::mcp
