#include "audio_toolkit/text/custom_words.h"

#include <gtest/gtest.h>

namespace velto::text {
namespace {

struct Case {
  std::vector<std::string> words;
  const char* input;
  const char* want;
  double threshold = 0.18;
};

TEST(CustomWordsTest, Corrections) {
  const Case cases[] = {
      {{"OpenAI"}, "i use open ai daily", "i use OpenAI daily"},
      {{"ChatGPT"}, "Try chat-gpt, please.", "Try ChatGPT, please."},
      {{"iPhone"}, "I PHONE works", "IPHONE works"},
      {{"iPhone"}, "Iphone works", "IPhone works"},
      {{"iPhone"}, "iphone works", "iPhone works"},
      // One wrong letter of five is 0.2, above the threshold, unless the two sound alike.
      {{"Hello"}, "hallo", "Hello"},
      {{"Hellp"}, "hallo there", "hallo there"},
      {{"OpenAI"}, "open the door", "OpenAI the door"},
      // A threshold of 0 never replaces, not even exact matches.
      {{"OpenAI"}, "openai", "openai", 0.0},
      // Non-ASCII custom words yield no candidate; non-ASCII tokens never form a window.
      {{"Zürich"}, "zurich zürich", "zurich zürich"},
      {{"Zurich"}, "Zürich", "Zürich"},
      // Line breaks become single spaces even without a match.
      {{"Xylophone"}, "hello\nworld", "hello world"},
      // Equal scores: the first listed custom word wins.
      {{"Velto", "VeLTo"}, "velto", "Velto"},
      {{"VeLTo", "Velto"}, "velto", "VeLTo"},
      // Sounding alike rescues a spelling that letters alone would not.
      {{"Cate", "Kate"}, "kayt", "Kate"},
      // '&' words also match their spelled-out form.
      {{"AT&T"}, "call at and t now", "call AT&T now"},
      {{"R&D"}, "the r and d team", "the R&D team"},
      // Surrounding punctuation of the window stays; inner punctuation goes.
      {{"Velto"}, "(velto)!", "(Velto)!"},
      // Cyrillic text passes through re-joined.
      {{"OpenAI"}, "привет   мир", "привет мир"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(apply_custom_words(c.input, c.words, c.threshold), c.want) << c.input << " / " << c.words[0];
}

TEST(CustomWordsTest, LongestWindowWinsOnEqualScore) {
  // "new york city" (3 tokens) and "york" (1 token) both match exactly; the 3-token window is tried first.
  EXPECT_EQ(apply_custom_words("new york city", {"NewYorkCity", "York"}, 0.18), "NewYorkCity");
}

TEST(CustomWordsTest, Soundex) {
  struct S {
    const char* key;
    const char* code;
  };
  const S cases[] = {{"pfister", "p123"}, {"hello", "h400"}, {"hallo", "h400"}, {"open", "o150"},
                     {"openai", "o150"}, {"ashcraft", "a261"}, {"tymczak", "t522"}, {"a", "a000"}};
  for (const auto& c : cases) EXPECT_EQ(soundex(c.key), c.code) << c.key;
}

TEST(CustomWordsTest, KeysAndDistance) {
  EXPECT_EQ(word_key(U"Open AI"), U"openai");
  EXPECT_EQ(word_key(U"open-ai"), U"openai");
  EXPECT_EQ(levenshtein(U"kitten", U"sitting"), 3u);
  EXPECT_EQ(levenshtein(U"", U"abc"), 3u);
  EXPECT_EQ(levenshtein(U"openai", U"openai"), 0u);
}

}  // namespace
}  // namespace velto::text
