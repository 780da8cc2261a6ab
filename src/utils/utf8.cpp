/*
 * Decodes, checks, repairs and encodes UTF-8. Reading rests on one step function that takes a
 * single sequence, or one ill-formed subpart, and reports its length. Validation stops at the
 * first ill-formed step, while the lossy functions carry on and put one U+FFFD in its place. A
 * step is at least one byte long, so the loops that advance by it come to an end.
 */
#include "utils/utf8.h"

#include <cstdint>

namespace velto {

Utf8Step utf8_next(std::string_view s, size_t i) {
  auto byte = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  const uint8_t lead = byte(i);
  if (lead < 0x80) return {lead, 1, true};
  size_t trail;
  char32_t cp;
  // The second byte's range is narrower after some leads: that is what rules out overlong forms
  // (E0, F0), surrogates (ED) and values past U+10FFFF (F4) at the earliest byte.
  uint8_t lo = 0x80, hi = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    trail = 1, cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    trail = 2, cp = lead & 0x0F;
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    trail = 3, cp = lead & 0x07;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    // C0, C1 and F5-FF never start a sequence; 80-BF is a stray continuation byte.
    return {kReplacementCharacter, 1, false};
  }
  size_t n = 1;
  while (n <= trail && i + n < s.size()) {
    const uint8_t b = byte(i + n);
    // The refused byte is not counted in n, so the next step reads it afresh: E2 82 7A gives an
    // ill-formed step of length 2, then "z".
    if (b < lo || b > hi) break;
    // Each trailing byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
    cp = (cp << 6) | (b & 0x3F);
    // Only the second byte can have a narrowed range; later ones take any continuation byte.
    lo = 0x80, hi = 0xBF;
    ++n;
  }
  // n counts the lead too, so it falls short of trail + 1 when the input ended early or a byte was
  // refused.
  if (n == trail + 1) return {cp, n, true};
  return {kReplacementCharacter, n, false};
}

size_t utf8_sequence_length(std::string_view s, size_t i) {
  if (i >= s.size()) return 0;
  Utf8Step step = utf8_next(s, i);
  return step.well_formed ? step.length : 0;
}

bool is_valid_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    // A shortcut for ASCII; utf8_next would accept the same byte with length 1.
    if (static_cast<uint8_t>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    Utf8Step step = utf8_next(s, i);
    if (!step.well_formed) return false;
    i += step.length;
  }
  return true;
}

namespace {

// Calls visit(step, bytes) for each well-formed sequence and each maximal ill-formed subpart.
template <class Visit>
void for_each_step(std::string_view s, Visit visit) {
  for (size_t i = 0; i < s.size();) {
    Utf8Step step = utf8_next(s, i);
    visit(step, s.substr(i, step.length));
    i += step.length;
  }
}

}  // namespace

void append_utf8_lossy(std::string& out, std::string_view s) {
  for_each_step(s, [&](const Utf8Step& step, std::string_view bytes) {
    out.append(step.well_formed ? bytes : kUtf8Replacement);
  });
}

std::string utf8_lossy(std::string_view s) {
  std::string out;
  // Only a first estimate: a stray byte grows into the three bytes of U+FFFD.
  out.reserve(s.size());
  append_utf8_lossy(out, s);
  return out;
}

std::u32string utf8_decode_lossy(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for_each_step(s, [&](const Utf8Step& step, std::string_view) { out.push_back(step.code_point); });
  return out;
}

void append_utf8(std::string& out, char32_t cp) {
  // Has to come before the length is chosen, or a surrogate would be written as an ordinary
  // three-byte sequence.
  if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = kReplacementCharacter;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    // U+1F600 becomes F0 9F 98 80.
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string utf8_encode(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t cp : text) append_utf8(out, cp);
  return out;
}

}  // namespace velto
