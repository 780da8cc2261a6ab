#pragma once
// How many words a transcript holds, for the dictation statistics.

#include <cstdint>
#include <string_view>

namespace velto::history {

// Splits at Unicode white space. Each token counts one word per kana or CJK ideograph
// (U+3040-30FF, U+3400-4DBF, U+4E00-9FFF, U+F900-FAFF), plus one when it holds any other
// character that is alphabetic or numeric. Punctuation or emoji alone count nothing. Invalid
// UTF-8 reads as U+FFFD.
uint64_t count_words(std::string_view utf8);

// True when the text is empty or only Unicode white space.
bool is_blank(std::string_view utf8);

// Unicode helpers shared with the first-name rule.
bool is_unicode_white_space(char32_t c);
bool is_unicode_alphabetic(char32_t c);

}  // namespace velto::history
