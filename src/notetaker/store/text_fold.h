#pragma once
// Unicode text helpers shared by the notes store and the MCP tools: trimming by the Unicode
// White_Space property, full lower/upper case mappings, the search folding and the escaping
// of user text for LIKE patterns and FTS5 match expressions. Input is UTF-8; invalid bytes are
// kept as U+FFFD by the case mappings.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace velto::notes {

// Removes Unicode White_Space from both ends.
std::string trim_unicode(std::string_view text);
// Splits at runs of Unicode White_Space; no empty pieces.
std::vector<std::string> split_unicode_whitespace(std::string_view text);
// True when the text holds a Unicode White_Space character.
bool contains_unicode_whitespace(std::string_view text);

// The characters (code points) of UTF-8 text: every byte that does not continue a sequence.
size_t count_characters(std::string_view text);

// Full Unicode lower case ("İ" becomes two code points).
std::string to_lower_full(std::string_view text);
// Full Unicode upper case of the first code point, the rest unchanged ("ßa" → "SSa").
std::string capitalize_first(std::string_view text);

// Lower case, then the Latin-1 accented vowels, ç, ñ, ý and ÿ lose their accents.
std::string fold_text(std::string_view text);

// True when some code point is alphabetic or numeric in Unicode's sense.
bool has_alphanumeric(std::string_view text);

// The folded search words of a text: split at white space, double quotes and NUL dropped, words
// without letters or digits dropped.
std::vector<std::string> search_tokens(std::string_view text);

// Every word as a quoted FTS5 prefix term, joined by spaces (implicit AND). Empty when no
// word has a letter or digit. User text can never reach FTS5 as an operator.
std::string fts_match_expression(std::string_view text);

// "%…%" around the text with the escape character itself, "%" and "_" escaped by a
// backslash, for "LIKE ? ESCAPE '\'".
std::string like_contains_pattern(std::string_view text);

}  // namespace velto::notes
