/*
 * Reads tool arguments leniently and builds the schemas that describe them. The readers go through
 * one lookup, and a missing or wrongly typed value counts as absent or gives the caller's
 * fallback. Only a date that is present but unreadable yields an error text.
 */
#include <limits>

#include "mcp/local_time.h"
#include "mcp/tool.h"
#include "notetaker/store/text_fold.h"

namespace velto::mcp {
namespace {

// The pointer refers into `arguments` and is valid only while that value lives unchanged.
const json* member(const json& arguments, std::string_view name) {
  if (!arguments.is_object()) return nullptr;
  auto it = arguments.find(name);
  return it == arguments.end() ? nullptr : &*it;
}

}  // namespace

json argument_schema(std::string_view type, std::string_view description) {
  return json{{"type", type}, {"description", description}};
}

json date_parameter_schema(std::string_view label) {
  return argument_schema("string", std::string(label) + ", YYYY-MM-DD (local time)");
}

json make_tool_definition(std::string_view name, std::string_view description, json properties, bool open_world,
                          std::optional<json> required) {
  json schema{{"type", "object"}, {"properties", properties.is_null() ? json::object() : std::move(properties)}};
  if (required) schema["required"] = std::move(*required);
  json annotations{{"readOnlyHint", true}};
  if (open_world) annotations["openWorldHint"] = true;
  return json{{"name", name}, {"description", description}, {"inputSchema", std::move(schema)},
              {"annotations", std::move(annotations)}};
}

std::optional<std::string> text_argument(const json& arguments, std::string_view name) {
  const json* m = member(arguments, name);
  if (!m || !m->is_string()) return std::nullopt;
  std::string trimmed = notes::trim_unicode(m->get_ref<const std::string&>());
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

uint32_t whole_number_argument(const json& arguments, std::string_view name, uint32_t fallback,
                               std::optional<uint32_t> max, bool zero_means_one) {
  const json* m = member(arguments, name);
  uint64_t v = 0;
  if (m && m->is_number_unsigned()) {
    v = m->get<uint64_t>();
  } else if (m && m->is_number_integer() && m->get<int64_t>() >= 0) {
    v = static_cast<uint64_t>(m->get<int64_t>());
  } else {
    return fallback;
  }
  // Capping comes before the narrowing cast, which would otherwise wrap 99,999,999,999 to
  // 1,215,752,191.
  v = std::min<uint64_t>(v, std::numeric_limits<uint32_t>::max());
  if (max) v = std::min<uint64_t>(v, *max);
  // Runs after `max`, so even a maximum of 0 gives 1. The fallback is returned above without these
  // adjustments.
  if (zero_means_one && v == 0) v = 1;
  return static_cast<uint32_t>(v);
}

bool boolean_argument(const json& arguments, std::string_view name, bool fallback) {
  const json* m = member(arguments, name);
  return m && m->is_boolean() ? m->get<bool>() : fallback;
}

DateArgument parse_date_argument(const json& arguments, std::string_view name) {
  DateArgument out;
  auto text = text_argument(arguments, name);
  if (!text) return out;
  auto date = parse_civil_date(*text);
  if (!date) {
    out.error = std::string(name) + " must be a date like 2026-11-03.";
    return out;
  }
  out.start_ms = local_midnight_ms(*date);
  // When the midnight is skipped both bounds stay empty, so the date filters nothing.
  if (out.start_ms) out.next_day_ms = local_day_start_ms(next_day(*date));
  return out;
}

// The default error handler would throw on invalid UTF-8.
std::string dump_compact(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

}  // namespace velto::mcp
