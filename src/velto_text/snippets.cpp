/*
 * Reduces triggers and text to comparable keys, then replaces in two stages. The whole text's key
 * is compared with each usable trigger first; if none equals it, one case-insensitive regular
 * expression made from the keys searches the original text, and the stretches between accepted
 * matches are copied unchanged. Positions are UTF-16 indexes stepped with moveIndex32, so
 * surrogate pairs stay whole.
 */
#include "velto_text/snippets.h"

#include <unicode/locid.h>
#include <unicode/regex.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <memory>

#include <fmt/format.h>

namespace velto::velto_text {
namespace {

bool is_space(UChar32 c) { return u_isUWhiteSpace(c) != 0; }

bool is_trailing_strip(UChar32 c) {
  switch (c) {
    case ' ': case '!': case '"': case '\'': case ',': case '.': case ':': case ';': case '?':
    case 0x2026: case 0x3001: case 0x3002: case 0xFF01: case 0xFF1F:
      return true;
    default:
      return is_space(c);
  }
}

bool is_word_char(UChar32 c) {
  if (c == '_') return true;
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  auto t = u_charType(c);
  return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}

icu::UnicodeString trim(const icu::UnicodeString& s) {
  int32_t start = 0, end = s.length();
  while (start < end && is_space(s.char32At(start))) start = s.moveIndex32(start, 1);
  while (end > start) {
    int32_t prev = s.moveIndex32(end, -1);
    if (!is_space(s.char32At(prev))) break;
    end = prev;
  }
  return icu::UnicodeString(s, start, end - start);
}

// A space is added only when a next word begins, so none leads or trails. Punctuation inside
// stays: "  Hello!  world?! " is joined as "Hello! world?!", stripped to "Hello! world" and
// upper-cased to "HELLO! WORLD".
icu::UnicodeString key_of(const icu::UnicodeString& s) {
  icu::UnicodeString joined;
  bool in_word = false;
  for (int32_t i = 0; i < s.length(); i = s.moveIndex32(i, 1)) {
    UChar32 c = s.char32At(i);
    if (is_space(c)) {
      in_word = false;
      continue;
    }
    if (!in_word && !joined.isEmpty()) joined.append(UChar(' '));
    in_word = true;
    joined.append(c);
  }
  int32_t end = joined.length();
  while (end > 0) {
    int32_t prev = joined.moveIndex32(end, -1);
    if (!is_trailing_strip(joined.char32At(prev))) break;
    end = prev;
  }
  joined.truncate(end);
  joined.toUpper(icu::Locale::getRoot());
  return joined;
}

std::string to_utf8(const icu::UnicodeString& s) {
  std::string out;
  s.toUTF8String(out);
  return out;
}

struct Pattern {
  icu::UnicodeString key;
  icu::UnicodeString expansion;
};

// Every code point that is not a plain letter or digit is written as \x{...}, so no text of a
// trigger can change the expression's meaning.
void append_literal(icu::UnicodeString& out, const icu::UnicodeString& piece) {
  for (int32_t i = 0; i < piece.length(); i = piece.moveIndex32(i, 1)) {
    UChar32 c = piece.char32At(i);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
      out.append(c);
    } else {
      out.append(icu::UnicodeString::fromUTF8(fmt::format("\\x{{{:X}}}", static_cast<uint32_t>(c))));
    }
  }
}

}  // namespace

std::string normalize_snippet_key(std::string_view text) {
  return to_utf8(key_of(icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))));
}

std::string expand_snippets(const std::string& text, const std::vector<settings::Snippet>& snippets) {
  std::vector<Pattern> patterns;
  for (const auto& s : snippets) {
    auto key = key_of(icu::UnicodeString::fromUTF8(s.trigger));
    auto expansion = trim(icu::UnicodeString::fromUTF8(s.expansion));
    if (key.isEmpty() || expansion.isEmpty()) continue;
    patterns.push_back({key, expansion});
  }
  if (patterns.empty()) return text;
  const auto utext = icu::UnicodeString::fromUTF8(text);
  if (trim(utext).isEmpty()) return text;

  const auto whole = key_of(utext);
  for (const auto& p : patterns)
    if (p.key == whole) return to_utf8(p.expansion);

  // Alternatives are tried from left to right, so longer keys must come first: otherwise "new
  // york" would match inside "new york city" and leave "city" behind. The stable sort keeps equal
  // keys in list order, which lets find_if below pick the earlier one.
  std::stable_sort(patterns.begin(), patterns.end(), [](const Pattern& a, const Pattern& b) {
    return a.key.countChar32() > b.key.countChar32();
  });

  icu::UnicodeString expr("(?:");
  for (size_t i = 0; i < patterns.size(); ++i) {
    if (i) expr.append(UChar('|'));
    const auto& key = patterns[i].key;
    int32_t start = 0;
    // Splits the key at its single spaces: "MY ADDRESS" becomes MY\s+ADDRESS, which also matches a
    // line break or several spaces in the text.
    while (true) {
      int32_t space = key.indexOf(UChar(' '), start);
      append_literal(expr, icu::UnicodeString(key, start, (space < 0 ? key.length() : space) - start));
      if (space < 0) break;
      expr.append(icu::UnicodeString("\\s+"));
      start = space + 1;
    }
  }
  expr.append(UChar(')'));

  UErrorCode status = U_ZERO_ERROR;
  UParseError parse_error;
  std::unique_ptr<icu::RegexPattern> regex(
      icu::RegexPattern::compile(expr, UREGEX_CASE_INSENSITIVE, parse_error, status));
  if (U_FAILURE(status) || !regex) return text;
  std::unique_ptr<icu::RegexMatcher> matcher(regex->matcher(utext, status));
  if (U_FAILURE(status) || !matcher) return text;

  icu::UnicodeString out;
  int32_t last = 0;
  while (matcher->find(status) && U_SUCCESS(status)) {
    int32_t ms = matcher->start(status), me = matcher->end(status);
    if (U_FAILURE(status) || me <= ms) break;
    UChar32 first = utext.char32At(ms);
    UChar32 final_char = utext.char32At(utext.moveIndex32(me, -1));
    // A boundary is required only where the match itself begins or ends with a word character. A
    // rejected match leaves `last` alone, so its text is copied later with the stretch around it.
    if (is_word_char(first) && ms > 0 && is_word_char(utext.char32At(utext.moveIndex32(ms, -1)))) continue;
    if (is_word_char(final_char) && me < utext.length() && is_word_char(utext.char32At(me))) continue;
    // The match does not say which alternative hit, so its text is turned into a key again: "my
    // address" gives "MY ADDRESS". If no pattern has that key, the text stays.
    auto matched_key = key_of(icu::UnicodeString(utext, ms, me - ms));
    auto it = std::find_if(patterns.begin(), patterns.end(), [&](const Pattern& p) { return p.key == matched_key; });
    if (it == patterns.end()) continue;
    out.append(utext, last, ms - last);
    out.append(it->expansion);
    last = me;
  }
  // An error during the search discards the partly built output.
  if (U_FAILURE(status)) return text;
  out.append(utext, last, utext.length() - last);
  return to_utf8(out);
}

}  // namespace velto::velto_text
