#include "utils/utf8.h"

#include <gtest/gtest.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <string>
#include <vector>

namespace velto {
namespace {

// Shows the bytes of a case in failure messages.
std::string hex(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (!out.empty()) out += ' ';
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
  }
  return out;
}

constexpr std::string_view R = kUtf8Replacement;

std::string repeat(std::string_view piece, int n) {
  std::string out;
  for (int k = 0; k < n; ++k) out += piece;
  return out;
}

struct Case {
  std::string in;
  size_t first_length;  // utf8_sequence_length(in, 0)
  std::string lossy;
};

const std::vector<Case>& cases() {
  static const std::vector<Case> table = {
      {"", 0, ""},
      {"plain ascii", 1, "plain ascii"},
      {std::string("\0z", 2), 1, std::string("\0z", 2)},
      {"\x7F", 1, "\x7F"},
      // Smallest and largest of each length.
      {"\xC2\x80", 2, "\xC2\x80"},
      {"\xDF\xBF", 2, "\xDF\xBF"},
      {"\xE0\xA0\x80", 3, "\xE0\xA0\x80"},
      {"\xEF\xBF\xBF", 3, "\xEF\xBF\xBF"},
      {"\xF0\x90\x80\x80", 4, "\xF0\x90\x80\x80"},
      {"\xF4\x8F\xBF\xBF", 4, "\xF4\x8F\xBF\xBF"},
      // Either side of the surrogates.
      {"\xED\x9F\xBF", 3, "\xED\x9F\xBF"},
      {"\xEE\x80\x80", 3, "\xEE\x80\x80"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", 1, "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      // Overlong forms: the lead or the second byte is refused, so nothing joins.
      {"\xC0\xAF", 0, repeat(R, 2)},
      {"\xC1\xBF", 0, repeat(R, 2)},
      {"\xE0\x80\xAF", 0, repeat(R, 3)},
      {"\xE0\x9F\xBF", 0, repeat(R, 3)},
      {"\xF0\x80\x80\xAF", 0, repeat(R, 4)},
      {"\xF0\x8F\xBF\xBF", 0, repeat(R, 4)},
      // Surrogates, high and low.
      {"\xED\xA0\x80", 0, repeat(R, 3)},
      {"\xED\xBF\xBF", 0, repeat(R, 3)},
      // Past U+10FFFF, and leads that can only start such values.
      {"\xF4\x90\x80\x80", 0, repeat(R, 4)},
      {"\xF5\x80\x80\x80", 0, repeat(R, 4)},
      {"\xFF", 0, std::string(R)},
      {"\xFE\xFF", 0, repeat(R, 2)},
      // Cut off by the end: the valid prefix is one subpart.
      {"\xC3", 0, std::string(R)},
      {"\xE2\x82", 0, std::string(R)},
      {"a\xE2\x82", 1, "a" + std::string(R)},
      {"\xF0\x9F\x98", 0, std::string(R)},
      {"\xF0\x9F", 0, std::string(R)},
      // Cut off by a byte that cannot continue it; that byte is read afresh.
      {"\xE2\x82z", 0, std::string(R) + "z"},
      {"\xF0\x9F\x98\xC3\xA9", 0, std::string(R) + "\xC3\xA9"},
      {"\xC3\xC3\xA9", 0, std::string(R) + "\xC3\xA9"},
      // Stray continuation bytes are one subpart each.
      {"\x80", 0, std::string(R)},
      {"\xBF\x80", 0, repeat(R, 2)},
      {"\xC3\xA9\xA9", 2, "\xC3\xA9" + std::string(R)},
      // The Unicode standard's examples of maximal subparts (Tables 3-8 to 3-11).
      {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64", 1,
       "a" + repeat(R, 3) + "b" + std::string(R) + "c" + repeat(R, 2) + "d"},
      {"\xC0\xAF\xE0\x80\xBF\xF0\x81\x82\x41", 0, repeat(R, 8) + "A"},
      {"\xED\xA0\x80\xED\xBF\xBF\xED\xAF\x41", 0, repeat(R, 8) + "A"},
      {"\xF4\x91\x92\x93\xFF\x41\x80\xBF\x42", 0, repeat(R, 5) + "A" + repeat(R, 2) + "B"},
      {"\xE1\x80\xE2\xF0\x91\x92\xF1\xBF\x41", 0, repeat(R, 4) + "A"},
  };
  return table;
}

TEST(Utf8, SequenceLengthValidityAndLossyTable) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(hex(c.in));
    EXPECT_EQ(utf8_sequence_length(c.in, 0), c.first_length);
    EXPECT_EQ(is_valid_utf8(c.in), c.lossy == c.in);
    EXPECT_EQ(hex(utf8_lossy(c.in)), hex(c.lossy));
    EXPECT_EQ(hex(utf8_encode(utf8_decode_lossy(c.in))), hex(c.lossy));
    std::string appended = "<";
    append_utf8_lossy(appended, c.in);
    EXPECT_EQ(hex(appended), hex("<" + c.lossy));
  }
}

TEST(Utf8, SequenceLengthInsideAndPastTheEnd) {
  std::string s = "a\xC3\xA9\xE2\x82\xAC";
  EXPECT_EQ(utf8_sequence_length(s, 1), 2u);
  EXPECT_EQ(utf8_sequence_length(s, 2), 0u);  // a continuation byte starts nothing
  EXPECT_EQ(utf8_sequence_length(s, 3), 3u);
  EXPECT_EQ(utf8_sequence_length(s, s.size()), 0u);
  EXPECT_EQ(utf8_sequence_length(s.substr(0, 5), 3), 0u);
}

TEST(Utf8, DecodesCodePoints) {
  EXPECT_EQ(utf8_decode_lossy("a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"), U"a\u00E9\u20AC\U0001F600");
  EXPECT_EQ(utf8_decode_lossy("x\xE2\x82y\xFF"), U"x\uFFFDy\uFFFD");
}

TEST(Utf8, AppendsEncodingsAndReplacesWhatHasNone) {
  struct {
    char32_t cp;
    std::string bytes;
  } table[] = {
      {0, std::string(1, '\0')},
      {0x41, "A"},
      {0x7F, "\x7F"},
      {0x80, "\xC2\x80"},
      {0x7FF, "\xDF\xBF"},
      {0x800, "\xE0\xA0\x80"},
      {0xD7FF, "\xED\x9F\xBF"},
      {0xD800, std::string(R)},
      {0xDFFF, std::string(R)},
      {0xFFFF, "\xEF\xBF\xBF"},
      {0x10000, "\xF0\x90\x80\x80"},
      {0x10FFFF, "\xF4\x8F\xBF\xBF"},
      {0x110000, std::string(R)},
      {0xFFFFFFFF, std::string(R)},
  };
  for (const auto& c : table) {
    std::string out = "<";
    append_utf8(out, c.cp);
    EXPECT_EQ(hex(out), hex("<" + c.bytes)) << std::hex << static_cast<uint32_t>(c.cp);
  }
}

// ICU follows the same recommended practice, so it is an independent reference. Every string of
// up to four bytes drawn from the bytes where the rules change covers each lead with each
// second-byte boundary, truncation at every point and runs of stray bytes.
TEST(Utf8, AgreesWithIcuOnEveryShortStringOfBoundaryBytes) {
  static constexpr unsigned char kBoundaryBytes[] = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF,
                                                     0xC0, 0xC1, 0xC2, 0xDF, 0xE0, 0xE1, 0xEC, 0xED, 0xEE,
                                                     0xEF, 0xF0, 0xF1, 0xF3, 0xF4, 0xF5, 0xFF};
  std::vector<std::string> inputs = {""};
  for (size_t start = 0, len = 1; len <= 4; ++len) {
    size_t end = inputs.size();
    for (size_t k = start; k < end; ++k)
      for (unsigned char b : kBoundaryBytes) inputs.push_back(inputs[k] + static_cast<char>(b));
    start = end;
  }
  size_t mismatches = 0;
  for (const auto& in : inputs) {
    std::string icu;
    icu::UnicodeString::fromUTF8(icu::StringPiece(in.data(), static_cast<int32_t>(in.size()))).toUTF8String(icu);
    bool icu_valid = true;
    for (int32_t i = 0, n = static_cast<int32_t>(in.size()); i < n;) {
      UChar32 c;
      U8_NEXT(reinterpret_cast<const uint8_t*>(in.data()), i, n, c);
      icu_valid = icu_valid && c >= 0;
    }
    if (utf8_lossy(in) != icu || is_valid_utf8(in) != icu_valid) {
      if (++mismatches <= 5) ADD_FAILURE() << hex(in) << ": ours " << hex(utf8_lossy(in)) << ", ICU " << hex(icu);
    }
  }
  EXPECT_EQ(mismatches, 0u) << "of " << inputs.size();
}

}  // namespace
}  // namespace velto
