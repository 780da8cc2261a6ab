/*
 * Checks expansion through a table of whole inputs and outputs, and the key rules on their own.
 * Both go through the public functions, so the regular expression and the boundary tests are
 * covered only by their effect on the text.
 */
#include "velto_text/snippets.h"

#include <gtest/gtest.h>

namespace velto::velto_text {
namespace {

using settings::Snippet;

struct Case {
  const char* name;
  std::vector<Snippet> snippets;
  std::string text;
  std::string expected;
};

TEST(ExpandSnippets, Cases) {
  // In "concatenate cats" the first hit is refused for the n before it, the second for the s after
  // it. In "c++x" the match ends in a plus sign, which is no word character, so the x does not
  // block it.
  const std::vector<Case> cases = {
      {"no snippets", {}, "hello there", "hello there"},
      {"unusable snippets only", {{"", "x"}, {"hi", "   "}}, "hi", "hi"},
      {"whole text drops punctuation", {{"brb", "  be right back "}}, "BRB.", "be right back"},
      {"inner replacement spans a run of spaces",
       {{"my address", "1 Main St"}},
       "send it to my  address please",
       "send it to 1 Main St please"},
      {"no match inside a word", {{"cat", "dog"}}, "concatenate cats", "concatenate cats"},
      {"match before a comma and in parentheses", {{"cat", "dog"}}, "a cat, (cat) here", "a dog, (dog) here"},
      {"trigger ending in a symbol", {{"c++", "C plus plus"}}, "I like c++x", "I like C plus plusx"},
      {"longer trigger wins", {{"new york", "NY"}, {"new york city", "NYC"}}, "I love New York City a lot",
       "I love NYC a lot"},
      {"first of equal keys wins", {{"sig", "first"}, {"SIG!", "second"}}, "end sig now", "end first now"},
      {"first of equal keys wins whole", {{"sig", "first"}, {"SIG!", "second"}}, "sig", "first"},
      {"case insensitive", {{"Email", "me@example.com"}}, "EMAIL or email", "me@example.com or me@example.com"},
      {"trailing punctuation of trigger ignored", {{"hello!", "hi"}}, "say hello now", "say hi now"},
      {"white space only text unchanged", {{"a", "b"}}, "   ", "   "},
      {"line break between words", {{"good night", "gn"}}, "ok good\nnight all", "ok gn all"},
      {"regex characters are literal", {{"a.b", "X"}}, "aXb a.b", "aXb X"},
      {"unicode upper-casing", {{"straße", "Street"}}, "the STRASSE here", "the Street here"},
  };
  for (const auto& c : cases) {
    // Names the failing row, since all rows share one expectation.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(expand_snippets(c.text, c.snippets), c.expected);
  }
}

TEST(NormalizeSnippetKey, Rules) {
  EXPECT_EQ(normalize_snippet_key("  hello   world!?… "), "HELLO WORLD");
  // Stripping works only from the end, so the opening mark survives.
  EXPECT_EQ(normalize_snippet_key("¿qué tal?"), "¿QUÉ TAL");
  EXPECT_EQ(normalize_snippet_key("你好。"), "你好");
  // Punctuation alone leaves an empty key; expand_snippets skips a trigger like that.
  EXPECT_EQ(normalize_snippet_key("..."), "");
}

}  // namespace
}  // namespace velto::velto_text
