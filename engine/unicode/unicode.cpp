/*
 * Converts between UTF-8 and code points, looks up category flags, and maps bytes to and from the
 * byte-level alphabet. The lookups share one set of tables that is built on the first call to
 * tables() and never changed afterwards. Flags below U+10000 come from a flat array and higher
 * ones from a binary search in the generated ranges. The coding functions use no tables, which
 * lets the table builder call the encoder.
 */
#include "engine/unicode/unicode.h"

#include <algorithm>
#include <array>
#include <mutex>
#include <stdexcept>
#include <unordered_map>

#include "engine/unicode/category_ranges.h"

namespace transcribe::unicode {
namespace {

constexpr uint32_t kMaxCodepoint = 0x10FFFF;

constexpr std::array<uint32_t, 25> kWhitespaceSet = {
    0x0009, 0x000A, 0x000B, 0x000C, 0x000D, 0x0020, 0x0085, 0x00A0, 0x1680, 0x2000, 0x2001, 0x2002, 0x2003,
    0x2004, 0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};

// byte_cp and cp_byte are inverses of each other, and byte_utf8 caches the encoded form of
// byte_cp; the three must be filled together.
struct Tables {
  std::vector<uint16_t> dense;  // one entry per code point below U+10000
  std::array<uint32_t, 256> byte_cp{};
  std::array<std::string, 256> byte_utf8;
  std::unordered_map<uint32_t, uint8_t> cp_byte;
};

const Tables& tables() {
  // Initialization of a local static runs once, with other threads waiting for it. The builder
  // must not call anything that goes back through tables(), such as codepoint_flags, since
  // re-entering the initialization is undefined.
  static const Tables built = [] {
    Tables tb;
    Tables* t = &tb;
    t->dense.assign(0x10000, 0);
    for (std::size_t r = 0; r + 1 < kCategoryRangeCount; ++r) {
      const uint32_t begin = kCategoryRanges[r].first;
      // A range ends where the next one starts, so the closing entry only supplies an end. The
      // clamp keeps a range that crosses U+10000 from writing past the dense array.
      const uint32_t end = std::min<uint32_t>(kCategoryRanges[r + 1].first, 0x10000);
      for (uint32_t cp = begin; cp < end; ++cp) t->dense[cp] = kCategoryRanges[r].flags;
      if (end == 0x10000) break;
    }
    for (uint32_t cp : kWhitespaceSet)
      if (cp < 0x10000) t->dense[cp] |= kWhitespace;

    // Printable bytes stand for themselves; the rest are moved up past U+00FF in byte order.
    uint32_t next = 256;
    for (int b = 0; b < 256; ++b) {
      const bool printable = (b >= 0x21 && b <= 0x7E) || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE);
      // The 68 bytes that are not printable take U+0100 to U+0143 in order. Bytes 0x00 to 0x20
      // come first, so the space becomes 256 + 32 = U+0120.
      t->byte_cp[b] = printable ? static_cast<uint32_t>(b) : next++;
      t->byte_utf8[b] = utf8_from_codepoint(t->byte_cp[b]);
      t->cp_byte.emplace(t->byte_cp[b], static_cast<uint8_t>(b));
    }
    return tb;
  }();
  return built;
}

[[noreturn]] void malformed(const char* what) {
  throw std::invalid_argument(std::string("transcribe::unicode: malformed UTF-8 ") + what);
}

// The bounds test comes first, so a sequence cut off by the end of the text is reported as
// malformed without reading past it.
bool is_continuation(std::string_view text, std::size_t at) {
  return at < text.size() && (static_cast<uint8_t>(text[at]) & 0xC0) == 0x80;
}

}  // namespace

int utf8_sequence_length(uint8_t byte) {
  // The high four bits are the index: 0xC3 gives 12 and so 2. Continuation and invalid bytes also
  // get a length, so the result does not show that the byte is a valid lead.
  static constexpr int kLengths[16] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 3, 4};
  return kLengths[byte >> 4];
}

std::string utf8_from_codepoint(uint32_t cp) {
  std::string out;
  if (cp <= 0x7F) {
    out.push_back(static_cast<char>(cp));
  } else if (cp <= 0x7FF) {
    // For U+00E9 the upper bits give 0xC0 | 3 = 0xC3 and the low six give 0x80 | 0x29 = 0xA9.
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp <= 0xFFFF) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp <= kMaxCodepoint) {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    throw std::invalid_argument("transcribe::unicode: codepoint out of range");
  }
  return out;
}

// The caller must ensure pos < text.size(), as the lead byte is read unchecked. pos moves only
// after the whole sequence has been checked, so it is unchanged when this throws.
uint32_t utf8_decode_next(std::string_view text, std::size_t& pos) {
  // The cast through uint8_t matters where char is signed: 0xC3 would otherwise widen to
  // 0xFFFFFFC3.
  const auto at = [&](std::size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(text[i])); };
  const uint32_t lead = at(pos);
  if ((lead & 0x80) == 0) {
    pos += 1;
    return lead;
  }
  if ((lead & 0xE0) == 0xC0) {
    if (!is_continuation(text, pos + 1)) malformed("(2-byte)");
    const uint32_t cp = ((lead & 0x1F) << 6) | (at(pos + 1) & 0x3F);
    pos += 2;
    return cp;
  }
  if ((lead & 0xF0) == 0xE0) {
    if (!is_continuation(text, pos + 1) || !is_continuation(text, pos + 2)) malformed("(3-byte)");
    const uint32_t cp = ((lead & 0x0F) << 12) | ((at(pos + 1) & 0x3F) << 6) | (at(pos + 2) & 0x3F);
    pos += 3;
    return cp;
  }
  if ((lead & 0xF8) == 0xF0) {
    if (!is_continuation(text, pos + 1) || !is_continuation(text, pos + 2) || !is_continuation(text, pos + 3))
      malformed("(4-byte)");
    const uint32_t cp = ((lead & 0x07) << 18) | ((at(pos + 1) & 0x3F) << 12) | ((at(pos + 2) & 0x3F) << 6) |
                        (at(pos + 3) & 0x3F);
    pos += 4;
    return cp;
  }
  // Reached for a stray continuation byte and for 0xF8 to 0xFF. No return follows because
  // malformed never returns.
  malformed("lead byte");
}

bool utf8_well_formed(std::string_view text) {
  const auto at = [&](std::size_t i) { return static_cast<uint8_t>(text[i]); };
  for (std::size_t i = 0; i < text.size();) {
    const uint8_t lead = at(i);
    if (lead < 0x80) {
      ++i;
      continue;
    }
    // The length and the range of the second byte, which rules out overlong forms, surrogates
    // and values past U+10FFFF; later bytes are any continuation.
    std::size_t n = 0;
    uint8_t lo = 0x80, hi = 0xBF;
    // 0xC0 and 0xC1 are left out, since they could only encode values that fit in one byte.
    if (lead >= 0xC2 && lead <= 0xDF) {
      n = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      n = 3;
      // The tightened bounds fall on exact limits: E0 A0 starts at U+0800, ED 9F ends at U+D7FF
      // just below the surrogates, F0 90 starts at U+10000 and F4 8F ends at U+10FFFF.
      if (lead == 0xE0) lo = 0xA0;
      if (lead == 0xED) hi = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      n = 4;
      if (lead == 0xF0) lo = 0x90;
      if (lead == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    // The length test has to stand first, as it guards the reads of the second byte here and of
    // the later bytes below.
    if (i + n > text.size() || at(i + 1) < lo || at(i + 1) > hi) return false;
    for (std::size_t k = 2; k < n; ++k) {
      if ((at(i + k) & 0xC0) != 0x80) return false;
    }
    i += n;
  }
  return true;
}

std::vector<uint32_t> utf8_to_codepoints(std::string_view text) {
  std::vector<uint32_t> out;
  // A code point takes at least one byte, so the byte count is an upper bound and the vector does
  // not grow again.
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) out.push_back(utf8_decode_next(text, pos));
  return out;
}

bool is_whitespace_codepoint(uint32_t cp) {
  return std::find(kWhitespaceSet.begin(), kWhitespaceSet.end(), cp) != kWhitespaceSet.end();
}

uint16_t codepoint_flags(uint32_t cp) {
  const Tables& t = tables();
  if (cp < 0x10000) return t.dense[cp];
  if (cp > kMaxCodepoint) return 0;
  // The last range whose first code point is not above cp.
  const CategoryRange* begin = kCategoryRanges;
  const CategoryRange* end = kCategoryRanges + kCategoryRangeCount;
  // upper_bound finds the first range that starts after cp, so the entry before it holds cp. With
  // ranges starting at 0x10000 and 0x10100, 0x10050 finds the second and uses the first.
  const CategoryRange* it =
      std::upper_bound(begin, end, cp, [](uint32_t v, const CategoryRange& r) { return v < r.first; });
  uint16_t flags = (it == begin) ? 0 : (it - 1)->flags;
  if (is_whitespace_codepoint(cp)) flags |= kWhitespace;
  return flags;
}

std::size_t category_range_count() { return kCategoryRangeCount; }

uint32_t byte_to_codepoint(uint8_t byte) { return tables().byte_cp[byte]; }

// The reference points into the static tables and stays valid after the call.
const std::string& byte_to_utf8(uint8_t byte) { return tables().byte_utf8[byte]; }

int byte_level_decode_unit(std::string_view unit) {
  // Needed before decoding, which reads the first byte without a check.
  if (unit.empty()) return -1;
  uint32_t cp = 0;
  try {
    std::size_t pos = 0;
    cp = utf8_decode_next(unit, pos);
    // Leftover bytes mean more than one character: "ab" stops at position 1 of 2 and gives -1.
    if (pos != unit.size()) return -1;
  } catch (const std::invalid_argument&) {
    return -1;
  }
  const auto& map = tables().cp_byte;
  const auto it = map.find(cp);
  // A valid character can still be outside the alphabet: a plain space gives -1, because byte 0x20
  // is spelled U+0120.
  return it == map.end() ? -1 : it->second;
}

}  // namespace transcribe::unicode
