/*
 * Decodes UTF-8 one code point at a time with ICU, to count words or to test for blank text.
 * count_words keeps two facts about the current token and folds them into the total at white space
 * and at the end of the text.
 */
#include "managers/history/word_count.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace velto::history {

namespace {

bool is_cjk(UChar32 c) {
  return (c >= 0x3040 && c <= 0x30FF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) ||
         (c >= 0xF900 && c <= 0xFAFF);
}

bool is_numeric(UChar32 c) {
  auto cat = u_charType(c);
  return cat == U_DECIMAL_DIGIT_NUMBER || cat == U_LETTER_NUMBER || cat == U_OTHER_NUMBER;
}

}  // namespace

bool is_unicode_white_space(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE); }
bool is_unicode_alphabetic(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC); }

uint64_t count_words(std::string_view text) {
  uint64_t words = 0;
  uint64_t cjk_in_token = 0;
  bool other_word_char = false;
  // A token of five Latin letters and two ideographs adds 2 + 1 = 3. An empty token adds 0, so
  // runs of spaces change nothing.
  auto end_token = [&] {
    words += cjk_in_token + (other_word_char ? 1 : 0);
    cjk_in_token = 0;
    other_word_char = false;
  };
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  int32_t length = static_cast<int32_t>(text.size());
  int32_t i = 0;
  while (i < length) {
    UChar32 c;
    U8_NEXT(s, i, length, c);
    // U8_NEXT gives a negative value for malformed bytes. U+FFFD neither splits a token nor counts
    // as a word.
    if (c < 0) c = 0xFFFD;
    if (is_unicode_white_space(static_cast<char32_t>(c))) {
      end_token();
    } else if (is_cjk(c)) {
      // Tested before the alphabetic case, because kana and ideographs are alphabetic too and
      // would merge into one word.
      ++cjk_in_token;
    } else if (is_unicode_alphabetic(static_cast<char32_t>(c)) || is_numeric(c)) {
      other_word_char = true;
    }
  }
  // The last token may have no white space after it.
  end_token();
  return words;
}

}  // namespace velto::history

namespace velto::history {

bool is_blank(std::string_view text) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  int32_t length = static_cast<int32_t>(text.size());
  int32_t i = 0;
  while (i < length) {
    UChar32 c;
    U8_NEXT(s, i, length, c);
    if (c < 0 || !is_unicode_white_space(static_cast<char32_t>(c))) return false;
  }
  return true;
}

}  // namespace velto::history
