#pragma once
// UTF-8 checks and repairs for text that arrives from outside: files, peers, the environment,
// the engine. One rule everywhere: a sequence is well-formed only in its shortest form, never a
// surrogate, never past U+10FFFF and never cut off; anything else is ill-formed, and a lossy
// reading replaces each maximal ill-formed subpart with one U+FFFD (the Unicode standard's
// recommended practice, as ICU and Rust's String::from_utf8_lossy do). All functions are pure
// and may be called from any thread.

#include <cstddef>
#include <string>
#include <string_view>

namespace velto {

// U+FFFD REPLACEMENT CHARACTER and its UTF-8 bytes.
inline constexpr char32_t kReplacementCharacter = U'\uFFFD';
inline constexpr std::string_view kUtf8Replacement = "\xEF\xBF\xBD";

// One decoding step at s[i], i < s.size(). When `well_formed`, `length` (1-4) bytes encode
// `code_point`; otherwise `length` (1-3) bytes are the maximal ill-formed subpart there and
// `code_point` is U+FFFD.
struct Utf8Step {
  char32_t code_point;
  size_t length;
  bool well_formed;
};
Utf8Step utf8_next(std::string_view s, size_t i);

// Length (1-4) of the well-formed sequence starting at s[i]; 0 when the bytes there are
// ill-formed or i is past the end.
size_t utf8_sequence_length(std::string_view s, size_t i);

// True when all of s is well-formed UTF-8 (the empty string is).
bool is_valid_utf8(std::string_view s);

// s with every maximal ill-formed subpart replaced by one U+FFFD; well-formed input comes back
// unchanged.
std::string utf8_lossy(std::string_view s);
// The same, appended to out.
void append_utf8_lossy(std::string& out, std::string_view s);

// The code points of s, with the same replacements as utf8_lossy.
std::u32string utf8_decode_lossy(std::string_view s);

// Appends the UTF-8 bytes of cp; a surrogate or a value past U+10FFFF, which have none, is
// appended as U+FFFD.
void append_utf8(std::string& out, char32_t cp);

// The UTF-8 bytes of the code points, with append_utf8's replacements.
std::string utf8_encode(std::u32string_view text);

}  // namespace velto
