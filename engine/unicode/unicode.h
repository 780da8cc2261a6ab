// UTF-8 coding, code-point categories and the byte-level alphabet used by the
// byte-level BPE tokenizers.
//
// All tables are built once on first use (thread-safe) and read-only afterwards, so every
// function here may be called from any thread. Decoding and encoding failures throw
// std::invalid_argument with a "transcribe::unicode: ..." message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace transcribe::unicode {

// Bits of a code point's flags: exactly one category bit per code point up to U+10FFFF,
// plus kWhitespace for members of the whitespace set.
enum CodepointFlags : uint16_t {
  kUnassigned = 0x001,
  kNumber = 0x002,
  kLetter = 0x004,
  kSeparator = 0x008,
  kMark = 0x010,
  kPunctuation = 0x020,
  kSymbol = 0x040,
  kControl = 0x080,
  kWhitespace = 0x100,
};
inline constexpr uint16_t kCategoryMask = 0x0FF;

// Length of the UTF-8 sequence led by `byte`, judged from its high four bits only
// (a stray continuation byte counts as 1).
int utf8_sequence_length(uint8_t byte);

// The UTF-8 text of `cp` (surrogates encoded like any other value). Throws above U+10FFFF.
std::string utf8_from_codepoint(uint32_t cp);

// Decodes the code point at `pos` and moves `pos` past it. Overlong forms and surrogates are
// accepted; four-byte forms may yield values up to 0x1FFFFF. Throws on malformed input.
uint32_t utf8_decode_next(std::string_view text, std::size_t& pos);

// True when all of `text` is well-formed UTF-8: every sequence complete, in its shortest form,
// neither a surrogate nor past U+10FFFF. A text that is not would reach a reader as U+FFFD.
bool utf8_well_formed(std::string_view text);

// Every code point of `text`; throws on malformed input.
std::vector<uint32_t> utf8_to_codepoints(std::string_view text);

// Category and whitespace bits of `cp`; 0 above U+10FFFF.
uint16_t codepoint_flags(uint32_t cp);

// True for the 25 code points of the whitespace set.
bool is_whitespace_codepoint(uint32_t cp);

// Number of entries of the category range table (including the closing U+110000 entry).
std::size_t category_range_count();

// Byte-level alphabet: a bijection of the 256 byte values onto printable code points.
uint32_t byte_to_codepoint(uint8_t byte);
const std::string& byte_to_utf8(uint8_t byte);
// The byte `unit` stands for, or -1 when `unit` is not exactly one character of the alphabet
// (malformed UTF-8 included).
int byte_level_decode_unit(std::string_view unit);

}  // namespace transcribe::unicode
