#pragma once
// Small text helpers shared by the settings encoders and the decoder's messages.

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

#include "utils/json_string.h"

namespace velto::settings::detail {

// Appends `s` quoted for the log form: \" \\ \n \r \t \0, other control characters as \u{hex};
// ill-formed UTF-8 becomes U+FFFD, as utf8_lossy.
void append_debug_string(std::string& out, std::string_view s);

// Shortest digits that identify the value, as a JSON number (with ".0" when whole); "null" when
// not finite.
std::string json_number(double v);
std::string json_number(float v);

// Shortest digits for the log form, at least one fractional digit; NaN, inf, -inf.
std::string debug_number(double v);
std::string debug_number(float v);

// The reader's short description of a found value: `integer `5``, `string "x"`, `map`, ...
std::string describe(const nlohmann::json& v);

std::string invalid_type(const nlohmann::json& found, std::string_view expected);
std::string invalid_value(const nlohmann::json& found, std::string_view expected);
std::string invalid_length(size_t length, std::string_view expected);
std::string missing_field(std::string_view field);

}  // namespace velto::settings::detail
