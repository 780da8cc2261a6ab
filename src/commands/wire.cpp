/*
 * Words JSON mismatches and range-checks numbers for argument decoding. Both invalid_type and
 * invalid_value describe the offending value through describe_json_value, which leaves fractions
 * to float_text. The integer decoders report an invalid type when the JSON kind is wrong and an
 * invalid value when an integer is outside the caller's range. No state is kept between calls.
 */
#include "commands/wire.h"

#include <fmt/format.h>

#include <cmath>

namespace velto::commands {

std::string camel_case_key(std::string_view snake) {
  std::string out;
  out.reserve(snake.size());
  for (size_t i = 0; i < snake.size(); ++i) {
    char c = snake[i];
    // An underscore before anything else is copied as it stands, so `a__b` gives `a_B`. The casts
    // matter because the ctype functions are undefined for negative char values.
    if (c == '_' && i + 1 < snake.size() && std::isalnum(static_cast<unsigned char>(snake[i + 1]))) {
      out += static_cast<char>(std::toupper(static_cast<unsigned char>(snake[i + 1])));
      ++i;
    } else {
      out += c;
    }
  }
  return out;
}

namespace {
std::string float_text(double d) {
  // Plain `{}` prints 1.0 as `1`, which would read like an integer in a message, so whole values
  // get one decimal. From 1e16 up the plain form is used, giving `1e+16` and not a long run of
  // digits.
  if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 1e16) return fmt::format("{:.1f}", d);
  return fmt::format("{}", d);
}
}  // namespace

std::string describe_json_value(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::string: return "string " + nlohmann::json(v.get_ref<const std::string&>()).dump();
    case nlohmann::json::value_t::number_integer: return fmt::format("integer `{}`", v.get<int64_t>());
    case nlohmann::json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<uint64_t>());
    case nlohmann::json::value_t::number_float: return fmt::format("floating point `{}`", float_text(v.get<double>()));
    case nlohmann::json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::array: return "sequence";
    case nlohmann::json::value_t::object: return "map";
    default: return "bytes";
  }
}

std::string invalid_type(const nlohmann::json& value, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe_json_value(value), expected);
}

std::string invalid_value(const nlohmann::json& value, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", describe_json_value(value), expected);
}

std::string unknown_variant(std::string_view got, const std::vector<std::string_view>& variants) {
  std::string list;
  for (size_t i = 0; i < variants.size(); ++i) {
    if (i) list += ", ";
    list += fmt::format("`{}`", variants[i]);
  }
  return fmt::format("unknown variant `{}`, expected one of {}", got, list);
}

Result<std::string> Wire<std::string>::decode(const nlohmann::json& v) {
  if (!v.is_string()) return make_error(invalid_type(v, "a string"));
  return v.get<std::string>();
}

Result<bool> Wire<bool>::decode(const nlohmann::json& v) {
  if (!v.is_boolean()) return make_error(invalid_type(v, "a boolean"));
  return v.get<bool>();
}

Result<uint64_t> decode_unsigned(const nlohmann::json& v, uint64_t max, std::string_view expected) {
  // This test must come first, since is_number_integer is also true for unsigned values:
  // 18446744073709551615 read as int64_t would become -1 and be refused.
  if (v.is_number_unsigned()) {
    uint64_t n = v.get<uint64_t>();
    if (n > max) return make_error(invalid_value(v, expected));
    return n;
  }
  if (v.is_number_integer()) {
    int64_t n = v.get<int64_t>();
    // The sign is tested before the cast because -1 would turn into UINT64_MAX and pass a u64
    // check.
    if (n < 0 || static_cast<uint64_t>(n) > max) return make_error(invalid_value(v, expected));
    return static_cast<uint64_t>(n);
  }
  return make_error(invalid_type(v, expected));
}

Result<int64_t> decode_signed(const nlohmann::json& v, int64_t min, int64_t max, std::string_view expected) {
  if (v.is_number_unsigned()) {
    uint64_t n = v.get<uint64_t>();
    // Compared as unsigned, so 9223372036854775808 is refused before the cast could wrap it. `max`
    // must not be negative, and `min` is not consulted here, which holds as long as it is zero or
    // below.
    if (n > static_cast<uint64_t>(max)) return make_error(invalid_value(v, expected));
    return static_cast<int64_t>(n);
  }
  if (v.is_number_integer()) {
    int64_t n = v.get<int64_t>();
    if (n < min || n > max) return make_error(invalid_value(v, expected));
    return n;
  }
  return make_error(invalid_type(v, expected));
}

Result<double> decode_number(const nlohmann::json& v, std::string_view expected) {
  if (!v.is_number()) return make_error(invalid_type(v, expected));
  return v.get<double>();
}

}  // namespace velto::commands
