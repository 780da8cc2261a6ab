/*
 * Checks the text helpers by feeding them fixed UTF-8 strings and comparing whole results. The
 * cases follow a search from its input to the database: white space and folding first, then the
 * search words and FTS5 expression made from the same text, then LIKE patterns. Non-ASCII bytes
 * are partly written as hex escapes, which fixes the exact code points under test.
 */
#include "notetaker/store/text_fold.h"

#include <gtest/gtest.h>

namespace velto::notes {
namespace {

TEST(TextFold, TrimAndSplitUseUnicodeWhiteSpace) {
  // U+00A0 no-break space, U+2003 em space, U+3000 ideographic space.
  EXPECT_EQ(trim_unicode("\xC2\xA0\t a b \xE2\x80\x83\n"), "a b");
  EXPECT_EQ(trim_unicode(" \xE3\x80\x80 "), "");
  // The literal is split before "b" because a hex escape takes in every hex digit that follows, so
  // \xA0b would be read as one escape.
  EXPECT_EQ(split_unicode_whitespace("a\xC2\xA0\xC2\xA0" "b  c"), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(contains_unicode_whitespace("a\xE2\x80\x83" "b"));
  EXPECT_FALSE(contains_unicode_whitespace("a.b@c"));
}

TEST(TextFold, FoldLowersAndDropsLatin1Accents) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"ÉLISE", "elise"}, {"Crème Brûlée", "creme brulee"}, {"Ñandú", "nandu"}, {"ÿÝ", "yy"},
      // æ ð ø þ ß keep their form; other scripts only lower.
      {"ÆØß", "æøß"}, {"ΣΟΦΙΑ", "σοφια"}, {"İ", "i\xCC\x87"}, {"Łódź", "łodź"},
  };
  for (const auto& c : cases) EXPECT_EQ(fold_text(c.in), c.out) << c.in;
}

// Every ASCII capital folds, and nothing on either side of them: '@' before A, '[' after Z.
TEST(TextFold, FoldTakesEveryCapitalFromAToZAndNothingBesideThem) {
  EXPECT_EQ(fold_text("@ABCDEFGHIJKLMNOPQRSTUVWXYZ[`abcdefghijklmnopqrstuvwxyz{"),
            "@abcdefghijklmnopqrstuvwxyz[`abcdefghijklmnopqrstuvwxyz{");
  EXPECT_EQ(to_lower_full("Zoom call with ZACK"), "zoom call with zack");
  EXPECT_EQ(search_tokens("Zack ZONE"), (std::vector<std::string>{"zack", "zone"}));
}

TEST(TextFold, SearchTokensAndMatchExpression) {
  struct Case {
    // A string_view with an explicit length is needed for the last case, whose text holds NUL
    // bytes that would end a plain C string.
    std::string_view in;
    std::vector<std::string> tokens;
    const char* expr;
  } cases[] = {
      {"Budget review", {"budget", "review"}, "\"Budget\"* \"review\"*"},
      {"\"budget\"", {"budget"}, "\"budget\"*"},
      {"-- ?", {}, ""},
      {"50%", {"50%"}, "\"50%\"*"},
      {"NOT OR AND", {"not", "or", "and"}, "\"NOT\"* \"OR\"* \"AND\"*"},
      {"title:x (a*) ^b", {"title:x", "(a*)", "^b"}, "\"title:x\"* \"(a*)\"* \"^b\"*"},
      {"a\\b \"\" ''", {"a\\b"}, "\"a\\b\"*"},
      {"Éclair", {"eclair"}, "\"Éclair\"*"},
      {std::string_view("bud\0get \0", 9), {"budget"}, "\"budget\"*"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(search_tokens(c.in), c.tokens) << c.in;
    // The expression keeps the case and accents that the tokens lose: "Éclair" gives the token
    // eclair but the quoted term "Éclair".
    EXPECT_EQ(fts_match_expression(c.in), c.expr) << c.in;
  }
}

TEST(TextFold, LikePatternEscapesItsOwnEscapeCharacter) {
  EXPECT_EQ(like_contains_pattern("50%"), "%50\\%%");
  EXPECT_EQ(like_contains_pattern("a_b"), "%a\\_b%");
  EXPECT_EQ(like_contains_pattern("C:\\new"), "%C:\\\\new%");
  // The backslash must be doubled before the percent sign gets its own; in the other order the
  // added backslash would be doubled too and the percent sign would act as a wildcard.
  EXPECT_EQ(like_contains_pattern("\\%"), "%\\\\\\%%");
}

}  // namespace
}  // namespace velto::notes
