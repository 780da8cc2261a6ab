/*
 * Answers character questions from ICU's property tables and builds splitting, trimming and case
 * mapping on those answers. Text is handled as code points, so functions taking UTF-8 decode it
 * first and encode the result again. The regex escaping is the exception and works on bytes.
 */
#include "audio_toolkit/text/unicode_text.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "utils/utf8.h"

namespace velto::text {

bool is_alphabetic(char32_t c) { return u_isUAlphabetic(static_cast<UChar32>(c)); }

bool is_alphanumeric(char32_t c) {
  if (is_alphabetic(c)) return true;
  // The number categories let in characters such as "½", which are not alphabetic.
  auto type = u_charType(static_cast<UChar32>(c));
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

bool is_whitespace(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)); }
bool is_uppercase(char32_t c) { return u_isUUppercase(static_cast<UChar32>(c)); }

namespace {
// The root locale keeps results independent of the machine's language; Turkish rules would
// upper-case "i" to a dotted capital. The result can differ in length from the input, so indices
// do not carry over.
std::u32string map_case(std::u32string_view text, bool upper) {
  auto s = icu::UnicodeString::fromUTF8(utf8_encode(text));
  if (upper)
    s.toUpper(icu::Locale::getRoot());
  else
    s.toLower(icu::Locale::getRoot());
  std::string utf8;
  s.toUTF8String(utf8);
  return utf8_decode_lossy(utf8);
}
}  // namespace

std::u32string full_lower(std::u32string_view text) { return map_case(text, false); }
std::u32string full_upper(std::u32string_view text) { return map_case(text, true); }

std::vector<std::u32string> split_whitespace(std::u32string_view text) {
  std::vector<std::u32string> out;
  std::u32string cur;
  for (char32_t c : text) {
    if (is_whitespace(c)) {
      if (!cur.empty()) out.push_back(std::move(cur));
      // A moved-from string has unspecified contents, so it must be cleared before reuse.
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

std::u32string trim(std::u32string_view text) {
  size_t b = 0, e = text.size();
  while (b < e && is_whitespace(text[b])) ++b;
  while (e > b && is_whitespace(text[e - 1])) --e;
  return std::u32string(text.substr(b, e - b));
}

std::string trim_utf8(std::string_view text) { return utf8_encode(trim(utf8_decode_lossy(text))); }

std::string escape_regex(std::string_view text) {
  std::string out;
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    // Letters and digits stay bare because a backslash would give them a meaning, as in "\b".
    // Bytes from 0x80 up pass through, keeping UTF-8 sequences whole.
    bool ascii_syntax = u < 0x80 && !std::isalnum(u) && c != ' ' && c != '_' && u >= 0x21 && u != 0x7F;
    if (ascii_syntax) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

}  // namespace velto::text
