/*
 * Turns strings, numbers and parsed JSON values into short text for log forms, JSON output and
 * decoder messages. Numbers that are not finite are settled first, and the rest mostly go through
 * one shortest-digits helper. The message builders share one description of the found value, which
 * quotes strings with the same escaping as the log form.
 */
#include "settings/text_util.h"

#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "utils/utf8.h"

namespace velto::settings::detail {
namespace {

// Callers must rule out NaN and infinity first: their text may hold neither '.' nor 'e' and would
// gain ".0".
template <class F>
std::string shortest(F v) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  std::string out(buf, end);
  // 5 prints as "5" and becomes "5.0"; 0.25 and 1e+30 already show they are floating point and
  // stay as they are.
  if (out.find_first_of(".e") == std::string::npos) out += ".0";
  return out;
}

}  // namespace

void append_debug_string(std::string& out, std::string_view s) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    Utf8Step step = utf8_next(s, i);
    switch (step.code_point) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case 0: out += "\\0"; break;
      default:
        if (step.code_point < 0x20 || (step.code_point >= 0x7F && step.code_point <= 0x9F)) {
          out += fmt::format("\\u{{{:x}}}", static_cast<uint32_t>(step.code_point));
        } else if (step.well_formed) {
          out.append(s.substr(i, step.length));
        } else {
          out.append(kUtf8Replacement);
        }
    }
    // Advances by the whole decoded sequence, so a multi-byte character is copied once and never
    // split.
    i += step.length;
  }
  out += '"';
}

std::string json_number(double v) {
  if (!std::isfinite(v)) return "null";
  return nlohmann::json(v).dump();
}

// Kept apart from the double overload because widening would expose extra digits: 0.1f prints as
// 0.1, not 0.10000000149011612.
std::string json_number(float v) {
  if (!std::isfinite(v)) return "null";
  return shortest(v);
}

std::string debug_number(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  return shortest(v);
}

std::string debug_number(float v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  return shortest(v);
}

std::string describe(const nlohmann::json& v) {
  using T = nlohmann::json::value_t;
  switch (v.type()) {
    case T::null: return "null";
    case T::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case T::number_integer: return fmt::format("integer `{}`", v.get<int64_t>());
    // Read as unsigned so that values above the int64_t maximum keep their digits.
    case T::number_unsigned: return fmt::format("integer `{}`", v.get<uint64_t>());
    case T::number_float: return fmt::format("floating point `{}`", debug_number(v.get<double>()));
    case T::string: {
      std::string out = "string ";
      append_debug_string(out, v.get_ref<const std::string&>());
      return out;
    }
    case T::array: return "sequence";
    case T::object: return "map";
    default: return "value";
  }
}

std::string invalid_type(const nlohmann::json& found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe(found), expected);
}

std::string invalid_value(const nlohmann::json& found, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", describe(found), expected);
}

std::string invalid_length(size_t length, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", length, expected);
}

std::string missing_field(std::string_view field) { return fmt::format("missing field `{}`", field); }

}  // namespace velto::settings::detail
