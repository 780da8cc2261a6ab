#pragma once
// What an MCP tool is: its definition for "tools/list" and its handler for "tools/call".
// Handlers read their files read-only, keep nothing between calls, and answer a JSON value or
// an error text (a tool error, not a JSON-RPC error).

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace velto::mcp {

using json = nlohmann::json;

struct ToolOutcome {
  std::optional<json> value;  // success
  std::string error;          // tool error when value is empty

  static ToolOutcome success(json v) { return {std::move(v), {}}; }
  static ToolOutcome failure(std::string message) { return {std::nullopt, std::move(message)}; }
  bool ok() const { return value.has_value(); }
};

struct McpTool {
  std::string name;
  json definition;  // {name, description, inputSchema, annotations}
  std::function<ToolOutcome(const std::filesystem::path& data_dir, const json& arguments)> run;
};

// A tool object for the tool list. `properties` maps argument names to {type, description}.
json make_tool_definition(std::string_view name, std::string_view description, json properties,
                          bool open_world = false, std::optional<json> required = std::nullopt);
// {type "string", description "<label>, YYYY-MM-DD (local time)"}.
json date_parameter_schema(std::string_view label);
json argument_schema(std::string_view type, std::string_view description);

// Argument reading shared by every tool. A non-object `arguments` has no arguments at all.
// Text: a JSON string that is not blank, trimmed.
std::optional<std::string> text_argument(const json& arguments, std::string_view name);
// Whole number: a non-negative JSON integer, capped at 4,294,967,295 and then at `max`;
// anything else gives `fallback`. Counts (`zero_means_one`) turn 0 into 1.
uint32_t whole_number_argument(const json& arguments, std::string_view name, uint32_t fallback,
                               std::optional<uint32_t> max = std::nullopt, bool zero_means_one = false);
bool boolean_argument(const json& arguments, std::string_view name, bool fallback);

// A date argument: nothing when absent (or when a clock change skips that midnight), the
// day's local midnight in ms, or the error "<name> must be a date like 2026-11-03.".
struct DateArgument {
  std::optional<int64_t> start_ms;      // the day's first instant (inclusive lower bound)
  std::optional<int64_t> next_day_ms;   // the next day's first instant (exclusive upper bound)
  std::optional<std::string> error;
};
DateArgument parse_date_argument(const json& arguments, std::string_view name);

// Compact, keys in byte order, UTF-8 unescaped; invalid UTF-8 becomes U+FFFD.
std::string dump_compact(const json& value);

}  // namespace velto::mcp
