#include "managers/history/word_count.h"

#include <gtest/gtest.h>

namespace velto::history {
namespace {

TEST(WordCount, CountsTokensAndEachKanaOrIdeograph) {
  struct Case {
    const char* text;
    uint64_t words;
  } cases[] = {
      {"", 0},
      {"hello world", 2},
      {"  hello,\tworld \n", 2},
      {"hello , world", 2},                   // punctuation alone counts nothing
      {"abc123 42", 2},                       // letters and digits: one word per token
      {"\u3072\u3089\u304c\u306a\u3042", 5},  // five hiragana
      {"abcde\u4e2d\u6587", 3},               // Latin then two ideographs in one token
      {"\u4e2d\u6587abc", 3},
      {"\U0001F600\U0001F389", 0},            // emoji only
      {"caf\u00e9\u00a0na\u00efve", 2},       // no-break space splits
      {"\u0661\u0662", 1},                    // Arabic-Indic digits are numeric
      {"\u2167", 1},                          // Roman numeral eight: a letter number
      {"\xff\xfe", 0},                        // invalid UTF-8
  };
  for (const auto& c : cases) EXPECT_EQ(count_words(c.text), c.words) << c.text;
}

TEST(WordCount, BlankMeansOnlyUnicodeWhiteSpace) {
  EXPECT_TRUE(is_blank(""));
  EXPECT_TRUE(is_blank(" \t\n\u3000\u00a0"));
  EXPECT_FALSE(is_blank(" a "));
  EXPECT_FALSE(is_blank("\xff"));
}

}  // namespace
}  // namespace velto::history
