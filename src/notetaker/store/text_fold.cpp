/*
 * Trims, splits and folds UTF-8 text and builds search text for FTS5 and LIKE from it. White space
 * and letters are judged by code point through next_code_point. Quote removal and LIKE escaping go
 * byte by byte, which cannot cut a character because ASCII bytes never occur inside a longer UTF-8
 * sequence. search_tokens and fts_match_expression split and filter words alike, but only the
 * former folds them.
 */
#include "notetaker/store/text_fold.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace velto::notes {
namespace {

// Decodes the code point at i (advancing i); malformed bytes give U+FFFD.
UChar32 next_code_point(std::string_view s, int32_t& i) {
  UChar32 c;
  U8_NEXT_OR_FFFD(reinterpret_cast<const uint8_t*>(s.data()), i, static_cast<int32_t>(s.size()), c);
  return c;
}

bool is_space(UChar32 c) { return u_isUWhiteSpace(c); }

std::string to_utf8(const icu::UnicodeString& u) {
  std::string out;
  u.toUTF8String(out);
  return out;
}

// Knows lower-case letters only, so callers must lower the text first. Letters outside the table,
// such as ø or ß, pass unchanged.
char32_t fold_latin1(char32_t c) {
  switch (c) {
    case U'à': case U'á': case U'â': case U'ã': case U'ä': case U'å': return U'a';
    case U'ç': return U'c';
    case U'è': case U'é': case U'ê': case U'ë': return U'e';
    case U'ì': case U'í': case U'î': case U'ï': return U'i';
    case U'ñ': return U'n';
    case U'ò': case U'ó': case U'ô': case U'õ': case U'ö': return U'o';
    case U'ù': case U'ú': case U'û': case U'ü': return U'u';
    case U'ý': case U'ÿ': return U'y';
    default: return c;
  }
}

// Double quotes would end an FTS5 string early, and FTS5 reads its expression only up to a NUL
// ("unterminated string"): neither may reach it from a search word.
std::string remove_quotes_and_nul(std::string_view word) {
  std::string out;
  for (char ch : word)
    if (ch != '"' && ch != '\0') out.push_back(ch);
  return out;
}

}  // namespace

std::string trim_unicode(std::string_view text) {
  int32_t n = static_cast<int32_t>(text.size());
  int32_t begin = 0;
  while (begin < n) {
    int32_t i = begin;
    if (!is_space(next_code_point(text, i))) break;
    begin = i;
  }
  // Scans forward and moves end past each character that is not white space, so inner blanks
  // survive: "  a b " gives begin 2 and end 5, hence "a b".
  int32_t end = begin;
  for (int32_t i = begin; i < n;) {
    UChar32 c = next_code_point(text, i);
    if (!is_space(c)) end = i;
  }
  return std::string(text.substr(static_cast<size_t>(begin), static_cast<size_t>(end - begin)));
}

std::vector<std::string> split_unicode_whitespace(std::string_view text) {
  std::vector<std::string> out;
  int32_t n = static_cast<int32_t>(text.size());
  // -1 means that no word is open, so runs of white space produce no empty words.
  int32_t start = -1;
  for (int32_t i = 0; i < n;) {
    int32_t at = i;
    UChar32 c = next_code_point(text, i);
    if (is_space(c)) {
      if (start >= 0) out.emplace_back(text.substr(static_cast<size_t>(start), static_cast<size_t>(at - start)));
      start = -1;
    } else if (start < 0) {
      start = at;
    }
  }
  if (start >= 0) out.emplace_back(text.substr(static_cast<size_t>(start)));
  return out;
}

bool contains_unicode_whitespace(std::string_view text) {
  for (int32_t i = 0; i < static_cast<int32_t>(text.size());)
    if (is_space(next_code_point(text, i))) return true;
  return false;
}

size_t count_characters(std::string_view text) {
  size_t n = 0;
  // Counts each byte that is not a UTF-8 continuation byte (10xxxxxx): "é" is two bytes but counts
  // once.
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

std::string to_lower_full(std::string_view text) {
  auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  // The root locale keeps the result the same on every machine; under Turkish rules "I" would
  // become a dotless ı and keys would differ.
  return to_utf8(u.toLower(icu::Locale::getRoot()));
}

std::string capitalize_first(std::string_view text) {
  if (text.empty()) return {};
  int32_t i = 0;
  UChar32 c = next_code_point(text, i);
  icu::UnicodeString first(c);
  // Only the first code point changes, and it may grow: "ßen" becomes "SSen". The rest is copied
  // as it stands.
  return to_utf8(first.toUpper(icu::Locale::getRoot())) + std::string(text.substr(static_cast<size_t>(i)));
}

// Lowering comes first because the accent table has no capitals: "ÉLISE" becomes "élise", then
// "elise".
std::string fold_text(std::string_view text) {
  std::string lower = to_lower_full(text);
  icu::UnicodeString out;
  for (int32_t i = 0; i < static_cast<int32_t>(lower.size());) {
    out.append(static_cast<UChar32>(fold_latin1(static_cast<char32_t>(next_code_point(lower, i)))));
  }
  return to_utf8(out);
}

bool has_alphanumeric(std::string_view text) {
  for (int32_t i = 0; i < static_cast<int32_t>(text.size());) {
    UChar32 c = next_code_point(text, i);
    if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
    auto type = u_charType(c);
    // The number categories cover more than plain digits, for example Roman numeral signs and
    // fractions such as ½.
    if (type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER) return true;
  }
  return false;
}

std::vector<std::string> search_tokens(std::string_view text) {
  std::vector<std::string> tokens;
  for (const auto& word : split_unicode_whitespace(text)) {
    std::string folded = fold_text(remove_quotes_and_nul(word));
    if (has_alphanumeric(folded)) tokens.push_back(std::move(folded));
  }
  return tokens;
}

// Each word becomes a quoted prefix term, and FTS5 reads the space between terms as AND: plan "q3"
// -- gives "plan"* "q3"*. Quoting keeps words such as OR from acting as operators. The result is
// empty when no word has a letter or digit.
std::string fts_match_expression(std::string_view text) {
  std::string expr;
  for (const auto& word : split_unicode_whitespace(text)) {
    std::string bare = remove_quotes_and_nul(word);
    if (!has_alphanumeric(bare)) continue;
    if (!expr.empty()) expr += ' ';
    expr += '"';
    expr += bare;
    expr += "\"*";
  }
  return expr;
}

std::string like_contains_pattern(std::string_view text) {
  std::string out = "%";
  for (char ch : text) {
    // The backslash must be escaped as well, being the escape character itself. "50%" becomes
    // %50\%%, which works only in a LIKE that declares ESCAPE '\'. An empty text gives %%, which
    // matches any text.
    if (ch == '\\' || ch == '%' || ch == '_') out += '\\';
    out += ch;
  }
  out += '%';
  return out;
}

}  // namespace velto::notes
