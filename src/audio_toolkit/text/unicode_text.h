#pragma once
// Small Unicode helpers over code points, with the character classes the transcript filters
// need (ICU's Unicode properties, not ASCII ones).

#include <string>
#include <string_view>
#include <vector>

#include "utils/utf8.h"

namespace velto::text {

bool is_alphabetic(char32_t c);    // Unicode Alphabetic
bool is_alphanumeric(char32_t c);  // Alphabetic, or a decimal, letter or other number
bool is_whitespace(char32_t c);    // Unicode White_Space
bool is_uppercase(char32_t c);     // Unicode Uppercase

// Full case mappings: "ß" upper-cases to "SS".
std::u32string full_lower(std::u32string_view text);
std::u32string full_upper(std::u32string_view text);

// Pieces between runs of Unicode whitespace; empty pieces dropped.
std::vector<std::u32string> split_whitespace(std::u32string_view text);
std::u32string trim(std::u32string_view text);
std::string trim_utf8(std::string_view text);

// The text with every ASCII character that a regular expression could read as syntax escaped.
std::string escape_regex(std::string_view text);

}  // namespace velto::text
