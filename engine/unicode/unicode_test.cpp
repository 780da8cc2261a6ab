/*
 * Checks the Unicode tables and UTF-8 helpers in two ways: against short lists of fixed values at
 * the edges of ranges, and against ICU over large sweeps. The table tests compare codepoint_flags
 * with ICU's categories for all codepoints up to U+10FFFF. The UTF-8 tests keep the tolerant
 * decoder apart from the strict utf8_well_formed check, since the two disagree on purpose about
 * overlong forms. The last tests cover the mapping that gives every byte value a visible character
 * and back.
 */
#include "engine/unicode/unicode.h"

#include <gtest/gtest.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include <set>
#include <stdexcept>
#include <string>

namespace transcribe::unicode {
namespace {

TEST(UnicodeTables, RangeTableHasTheExpectedSize) { EXPECT_EQ(category_range_count(), 2273u); }

TEST(UnicodeTables, FlagsOfSelectedCodepoints) {
  struct Case {
    uint32_t cp;
    uint16_t flags;
  };
  // The expected flags are plain numbers, so a changed bit value fails here too. U+0020 gives
  // 0x108, the separator bit 0x008 plus the whitespace bit 0x100; U+200B gives 0x080 alone,
  // without whitespace. U+10FFFF is in range but unassigned and has bit 0x001, while 0x110000 is
  // out of range and has no bit at all.
  const Case cases[] = {
      {0x0020, 0x108},  {0x000A, 0x180},  {0x00A0, 0x108},  {0x10FFFF, 0x001}, {0x0041, 0x004},
      {0x0030, 0x002},  {0x0021, 0x020},  {0x002B, 0x040},  {0x0301, 0x010},   {0x0000, 0x080},
      {0x3000, 0x108},  {0x0085, 0x180},  {0x4E00, 0x004},  {0xD800, 0x080},   {0xE000, 0x080},
      {0xFFFF, 0x001},  {0x1F600, 0x040}, {0x20000, 0x004}, {0x2EBF0, 0x004},  {0x2EE5D, 0x004},
      {0x2EE5E, 0x001}, {0x31EF, 0x040},  {0x2FFC, 0x040},  {0x110000, 0x000}, {0xFFFFFFFF, 0x000},
      {0x1680, 0x108},  {0x2028, 0x108},  {0x200B, 0x080},
  };
  for (const Case& c : cases) EXPECT_EQ(codepoint_flags(c.cp), c.flags) << std::hex << "U+" << c.cp;
}

// Folds ICU's fine-grained general categories into the single category bit our table keeps, so
// that both sides can be compared directly.
uint16_t icu_category_bit(uint32_t cp) {
  switch (u_charType(static_cast<UChar32>(cp))) {
    case U_UNASSIGNED:
      return kUnassigned;
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER:
      return kNumber;
    case U_UPPERCASE_LETTER:
    case U_LOWERCASE_LETTER:
    case U_TITLECASE_LETTER:
    case U_MODIFIER_LETTER:
    case U_OTHER_LETTER:
      return kLetter;
    case U_SPACE_SEPARATOR:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
      return kSeparator;
    case U_NON_SPACING_MARK:
    case U_ENCLOSING_MARK:
    case U_COMBINING_SPACING_MARK:
      return kMark;
    case U_CONNECTOR_PUNCTUATION:
    case U_DASH_PUNCTUATION:
    case U_START_PUNCTUATION:
    case U_END_PUNCTUATION:
    case U_INITIAL_PUNCTUATION:
    case U_FINAL_PUNCTUATION:
    case U_OTHER_PUNCTUATION:
      return kPunctuation;
    case U_MATH_SYMBOL:
    case U_CURRENCY_SYMBOL:
    case U_MODIFIER_SYMBOL:
    case U_OTHER_SYMBOL:
      return kSymbol;
    // Control, format, surrogate and private-use codepoints land here, which is why U+200B, U+D800
    // and U+E000 share a flag value in the cases above.
    default:
      return kControl;
  }
}

bool added_in_15_1(uint32_t cp) {
  return (cp >= 0x2FFC && cp <= 0x2FFF) || cp == 0x31EF || (cp >= 0x2EBF0 && cp <= 0x2EE5D);
}

// ICU is an independent reader of the same character database; it may lag behind by the
// 15.1 additions or know later ones, but must agree everywhere else.
TEST(UnicodeTables, CategoriesAgreeWithIcuOverAllCodepoints) {
  // One of the 15.1 additions stands for them all: an ICU with older data reports it as
  // unassigned.
  const bool icu_knows_15_1 = u_charType(0x31EF) != U_UNASSIGNED;
  int mismatches = 0;
  for (uint32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    const uint16_t flags = codepoint_flags(cp);
    const uint16_t category = flags & kCategoryMask;
    // Exactly one category bit must be set, for unassigned codepoints and surrogates as well; the
    // comparison with ICU below relies on it.
    ASSERT_EQ(__builtin_popcount(category), 1) << std::hex << "U+" << cp;
    ASSERT_EQ((flags & kWhitespace) != 0, is_whitespace_codepoint(cp)) << std::hex << "U+" << cp;
    if (added_in_15_1(cp) && !icu_knows_15_1) continue;
    UVersionInfo age;
    u_charAge(static_cast<UChar32>(cp), age);
    // ICU gives unassigned codepoints the age 0.0, so they are not skipped and must be unassigned
    // in our table too.
    if (age[0] > 15 || (age[0] == 15 && age[1] > 1)) continue;  // assigned after 15.1
    // The counter rises only on a real difference. The first nine are printed and the rest are
    // just counted, so a wrong table does not flood the log.
    if (category != icu_category_bit(cp) && ++mismatches < 10)
      ADD_FAILURE() << std::hex << "U+" << cp << " ours " << category << " icu " << icu_category_bit(cp);
  }
  EXPECT_EQ(mismatches, 0);
}

TEST(Utf8, SequenceLengthFromLeadByte) {
  // Both ends of each lead-byte range. The length comes from the byte alone and is no validity
  // check: continuation bytes count as 1 and 0xFF as 4.
  const std::pair<uint8_t, int> cases[] = {{0x00, 1}, {0x7F, 1}, {0x80, 1}, {0xBF, 1}, {0xC0, 2},
                                           {0xDF, 2}, {0xE0, 3}, {0xEF, 3}, {0xF0, 4}, {0xFF, 4}};
  for (auto [byte, len] : cases) EXPECT_EQ(utf8_sequence_length(byte), len) << int(byte);
}

TEST(Utf8, EncodeDecodeRoundTripAtLengthBoundaries) {
  // The last value of each length and the first of the next, paired by index with the lengths
  // below. The surrogate U+D800 is encoded in three bytes like its neighbours.
  const uint32_t cps[] = {0x0, 0x7F, 0x80, 0x7FF, 0x800, 0xD800, 0xFFFF, 0x10000, 0x10FFFF};
  const std::size_t lengths[] = {1, 1, 2, 2, 3, 3, 3, 4, 4};
  for (std::size_t k = 0; k < std::size(cps); ++k) {
    const std::string s = utf8_from_codepoint(cps[k]);
    EXPECT_EQ(s.size(), lengths[k]) << std::hex << cps[k];
    std::size_t pos = 0;
    EXPECT_EQ(utf8_decode_next(s, pos), cps[k]);
    EXPECT_EQ(pos, s.size());
  }
  EXPECT_EQ(utf8_to_codepoints("a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"),
            (std::vector<uint32_t>{'a', 0xE9, 0x20AC, 0x1F600}));
}

TEST(Utf8, MalformedInputRaisesTheNamedError) {
  struct Case {
    std::string text;
    std::string message;
  };
  // The message names the length the lead byte promised, whether the text ends early or another
  // byte interrupts it. One literal is split after \xC3 because the following "a" would otherwise
  // be read as a further hex digit.
  const Case cases[] = {
      {"a\x80", "transcribe::unicode: malformed UTF-8 lead byte"},
      {"\xF8\x80\x80\x80\x80", "transcribe::unicode: malformed UTF-8 lead byte"},
      {"ab\xC3", "transcribe::unicode: malformed UTF-8 (2-byte)"},
      {"\xC3"
       "a",
       "transcribe::unicode: malformed UTF-8 (2-byte)"},
      {"\xE2\x82", "transcribe::unicode: malformed UTF-8 (3-byte)"},
      {"\xF0\x9F\x98", "transcribe::unicode: malformed UTF-8 (4-byte)"},
      {"\xF0\x9F\x98 ", "transcribe::unicode: malformed UTF-8 (4-byte)"},
  };
  for (const Case& c : cases) {
    try {
      utf8_to_codepoints(c.text);
      ADD_FAILURE() << "no error for case expecting " << c.message;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(e.what(), c.message);
    }
  }
  try {
    utf8_from_codepoint(0x110000);
    ADD_FAILURE() << "no error above U+10FFFF";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "transcribe::unicode: codepoint out of range");
  }
  // Overlong forms and four-byte values above U+10FFFF decode without complaint.
  EXPECT_EQ(utf8_to_codepoints("\xC0\x80"), std::vector<uint32_t>{0});
  // The payload bits are 7, 0x3F, 0x3F and 0x3F, which join to 0x1FFFFF.
  EXPECT_EQ(utf8_to_codepoints("\xF7\xBF\xBF\xBF"), std::vector<uint32_t>{0x1FFFFF});
}

// Well-formed is what ICU converts without an error: every lead byte with each second byte, and
// the cut, overlong, surrogate and too-large forms around them.
TEST(Utf8, WellFormedTextIsWhatIcuReadsWithoutError) {
  const auto icu_reads = [](const std::string& s) {
    UErrorCode err = U_ZERO_ERROR;
    // Inputs here are at most four bytes long, so 16 units cannot overflow and an error means
    // malformed text. The length is passed explicitly because the sweep includes zero bytes.
    UChar buf[16];
    int32_t n = 0;
    u_strFromUTF8(buf, 16, &n, s.data(), static_cast<int32_t>(s.size()), &err);
    return U_SUCCESS(err);
  };
  for (int lead = 0; lead < 256; ++lead) {
    for (int second = 0; second < 256; ++second) {
      // The tails complete a three-byte form, complete a four-byte form, or break off the sequence
      // with ASCII.
      for (const std::string tail : {"", "\x80", "\xBF\xBF", "a"}) {
        const std::string s = std::string(1, static_cast<char>(lead)) + static_cast<char>(second) + tail;
        ASSERT_EQ(utf8_well_formed(s), icu_reads(s)) << std::hex << lead << " " << second << " +" << tail.size();
      }
    }
  }
  EXPECT_TRUE(utf8_well_formed(""));
  EXPECT_TRUE(utf8_well_formed("\xE2\x96\x81hello \xF0\x9F\x98\x80"));
  EXPECT_FALSE(utf8_well_formed("\xE2\x96"));
}

TEST(ByteLevelAlphabet, IsABijectionOntoPrintableCodepoints) {
  std::set<uint32_t> seen;
  for (int b = 0; b < 256; ++b) {
    const uint32_t cp = byte_to_codepoint(static_cast<uint8_t>(b));
    // insert reports false for a repeated codepoint, so 256 successes prove that no two bytes
    // share one.
    EXPECT_TRUE(seen.insert(cp).second) << b;
    EXPECT_EQ(byte_to_utf8(static_cast<uint8_t>(b)), utf8_from_codepoint(cp));
    EXPECT_EQ(byte_level_decode_unit(byte_to_utf8(static_cast<uint8_t>(b))), b);
    const uint16_t f = codepoint_flags(cp);
    EXPECT_FALSE(f & (kWhitespace | kControl)) << b;
  }
  // A byte that prints keeps its value, as 0x41 does; the others move above 0xFF, so the space
  // 0x20 becomes U+0120.
  EXPECT_EQ(byte_to_codepoint(0x20), 0x120u);
  EXPECT_EQ(byte_to_codepoint(0x00), 0x100u);
  EXPECT_EQ(byte_to_codepoint(0xAD), 0x143u);
  EXPECT_EQ(byte_to_codepoint(0x41), 0x41u);
}

TEST(ByteLevelAlphabet, DecodeUnitRejectsAnythingButOneCharacter) {
  const std::pair<std::string, int> cases[] = {{"\xC4\xA0", 0x20},
                                               {"A", 0x41},
                                               {"ab", -1},
                                               {"", -1},
                                               {"\xC3", -1},
                                               {"\x80", -1},
                                               {"\xE4\xB8\x80", -1},
                                               {"\xC4\xA0"
                                                "x",
                                                -1}};
  for (const auto& [unit, byte] : cases) EXPECT_EQ(byte_level_decode_unit(unit), byte) << unit;
}

}  // namespace
}  // namespace transcribe::unicode
