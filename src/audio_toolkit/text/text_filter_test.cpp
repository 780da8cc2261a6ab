/*
 * Checks the filter mostly through its public entry point, comparing whole output strings, so each
 * expectation also passes through the steps around the one under test. Tests therefore switch off
 * or leave empty what would interfere, and several change one settings object between checks,
 * which makes their order matter. Language evidence is given explicitly except where detection
 * from the text is itself being tested. Language detection and spacing also have direct tests at
 * the end.
 */
#include "audio_toolkit/text/text_filter.h"

#include <gtest/gtest.h>

#include "audio_toolkit/text/language_detect.h"
#include "audio_toolkit/text/spacing.h"
#include "support/log_capture.h"

namespace velto::text {
namespace {

using settings::AppSettings;
using settings::ChineseScript;

// Fixes skip_custom_words to false and leaves the allowed languages empty; a test that varies
// either must call the filter itself.
std::string run(const std::string& input, const AppSettings& s, const LanguageEvidence& ev) {
  return filter_transcription_text(input, s, false, ev, {});
}

TEST(TextFilterTest, FillerWordsByLanguage) {
  struct Case {
    const char* input;
    LanguageEvidence evidence;
    const char* want;
  };
  // A removed filler takes its own comma or full stop along, and a capitalised one at a sentence
  // start passes its capital on: "Um, so" becomes "So", while "um yes" becomes "yes". The tag
  // "fr-CA" gets the French list, but "EN" does not get the English one, so "um" stays there.
  const Case cases[] = {
      {"Um, so we went.", LanguageEvidence::user_selected("en"), "So we went."},
      {"I think, um, we should go", LanguageEvidence::user_selected("en"), "I think, we should go"},
      {"Hello. Uh. Okay", LanguageEvidence::user_selected("en"), "Hello. Okay"},
      {"Umbrella and hum stay", LanguageEvidence::user_selected("en"), "Umbrella and hum stay"},
      {"um yes", LanguageEvidence::translated_to_english(), "yes"},
      {"um yes", LanguageEvidence::user_selected("EN"), "um yes"},
      {"um yes", LanguageEvidence::user_selected("de"), "um yes"},
      {"хм, ну ммм да", LanguageEvidence::user_selected("ru"), "ну да"},
      {"Хм. Да", LanguageEvidence::user_selected("ru"), "Да"},
      {"euh, oui", LanguageEvidence::user_selected("fr-CA"), "oui"},
      {"euh, ja", LanguageEvidence::user_selected("de"), "euh, ja"},
      {"Äh, das ist gut. Ähm, ja", LanguageEvidence::user_selected("de"), "Das ist gut. Ja"},
      // The capitalisation uses the full upper-case mapping.
      {"Äh, ßo", LanguageEvidence::user_selected("de"), "SSo"},
      // A filler after a comma leaves the next word alone.
      {"So, Um, right", LanguageEvidence::user_selected("en"), "So, right"},
  };
  // Default settings have removal on and no custom list, which is what selects the built-in words
  // by language.
  AppSettings s;
  for (const auto& c : cases) EXPECT_EQ(run(c.input, s, c.evidence), c.want) << c.input;
}

TEST(TextFilterTest, CustomFillerList) {
  AppSettings s;
  // A list that is present but empty still overrides the built-in words, so nothing is removed;
  // leaving the optional unset means something else.
  s.custom_filler_words = std::vector<std::string>{};
  EXPECT_EQ(run("uh um hmm fine", s, LanguageEvidence::user_selected("en")), "uh um hmm fine");
  // The custom list replaces the built-in one instead of adding to it: "uh" survives even in
  // English, and takes over the capital of the removed "Like".
  s.custom_filler_words = std::vector<std::string>{"like", "c++", "(oops"};
  // Metacharacters are escaped, so "(oops" compiles; "c++" ends in a non-word char so "\b" after it
  // never matches before a space and the word stays.
  EXPECT_EQ(run("Like, uh (oops it is like c++", s, LanguageEvidence::user_selected("en")), "Uh (oops it is c++");
}

TEST(TextFilterTest, FillerRemovalOff) {
  AppSettings s;
  s.filler_word_removal_enabled = false;
  EXPECT_EQ(run("um, uh yes", s, LanguageEvidence::user_selected("en")), "um, uh yes");
}

TEST(TextFilterTest, StuttersAndWhitespace) {
  struct Case {
    const char* input;
    const char* want;
  };
  // Three or more repeats collapse to the first, compared without case and keeping its spelling;
  // two are left, as in "no no". Words with an apostrophe or digits are not collapsed. Newlines
  // and tabs count as whitespace, and blank input gives an empty string.
  const Case cases[] = {
      {"the the the cat", "the cat"},
      {"The the THE cat", "The cat"},
      {"no no", "no no"},
      {"don't don't don't", "don't don't don't"},
      {"1 1 1 go", "1 1 1 go"},
      {"да да да да конечно", "да конечно"},
      {"hello\nworld", "hello world"},
      {"  spaced\t\tout  ", "spaced out"},
      {"", ""},
      {" \n\t ", ""},
  };
  AppSettings s;
  for (const auto& c : cases) EXPECT_EQ(run(c.input, s, LanguageEvidence::user_selected("en")), c.want) << c.input;
}

TEST(TextFilterTest, WordReplacements) {
  using R = settings::WordReplacement;
  struct Case {
    std::vector<R> replacements;
    const char* input;
    const char* want;
  };
  // Matching ignores case but needs whole words, so "btw" inside "subtwo" stays. A run of spaces
  // in `from` matches any whitespace, here a single no-break space. The {"x", "y"} entry matches
  // nothing, yet the space before the comma still goes.
  const Case cases[] = {
      {{{"btw", "by the way"}}, "BTW I agree", "by the way I agree"},
      {{{"btw", "by the way"}}, "subtwo btwx", "subtwo btwx"},
      {{{"york", "York"}, {"new york", "New York City"}}, "i love new york", "i love New York City"},
      {{{"a.k.a.", "also known as"}}, "He, a.k.a. the boss", "He, also known as the boss"},
      {{{"x", "y"}}, "hello , world", "hello, world"},
      {{{"new   york", "NYC"}}, "new\u00a0york", "NYC"},
      // Group references in the replacement are inserted literally.
      {{{"cash", "$1 \\0"}}, "cash please", "$1 \\0 please"},
      // Empty or blank `from` entries are ignored; `to` is trimmed.
      {{{"  ", "nope"}, {" hi ", "  hello  "}}, "hi there", "hello there"},
      // Non-Latin words get Unicode word boundaries.
      {{{"привет", "здравствуйте"}}, "Привет, мир приветствие", "здравствуйте, мир приветствие"},
  };
  AppSettings s;
  // Keeps filler removal from altering the inputs, so the outputs show the replacements and their
  // spacing clean-up.
  s.filler_word_removal_enabled = false;
  for (const auto& c : cases) {
    s.word_replacements = c.replacements;
    EXPECT_EQ(run(c.input, s, LanguageEvidence::user_selected("en")), c.want) << c.input;
  }
  // With no replacements the space before the comma stays, unlike in the {"x", "y"} case: spacing
  // is tidied only when there is a replacement list.
  s.word_replacements.clear();
  EXPECT_EQ(run("hello , world", s, LanguageEvidence::user_selected("en")), "hello , world");
}

TEST(TextFilterTest, ChineseScriptFollowsLanguage) {
  AppSettings s;
  s.chinese_script = ChineseScript::Traditional;
  EXPECT_EQ(run("这里的软件", s, LanguageEvidence::user_selected("zh-Hant")), "這裡的軟件");
  // Cantonese gets a different Traditional form of the same character than "zh-Hant" above: 裏
  // instead of 裡.
  EXPECT_EQ(run("这里", s, LanguageEvidence::model_detected("yue")), "這裏");
  // Japanese text is left alone even though its characters could be converted.
  EXPECT_EQ(run("这里", s, LanguageEvidence::user_selected("ja")), "这里");
  s.chinese_script = ChineseScript::Simplified;
  // This direction also swaps regional vocabulary: 軟體 becomes 软件, where a character-by-character
  // mapping would give 软体.
  EXPECT_EQ(run("這裡的軟體", s, LanguageEvidence::model_constrained("zh")), "这里的软件");
  // An unknown language is detected from the text.
  EXPECT_EQ(run("這裡的軟體是我們公司開發的，非常好用。", s, LanguageEvidence::unknown()),
            "这里的软件是我们公司开发的，非常好用。");
  s.chinese_script = ChineseScript::AsTranscribed;
  EXPECT_EQ(run("這裡", s, LanguageEvidence::user_selected("zh")), "這裡");
}

TEST(TextFilterTest, DetectionOnlyWhenNeeded) {
  testing_support::LogCapture logs;
  AppSettings s;
  // With fillers off and the script setting at its default, no step needs the language, so an
  // unknown one is not looked up. The log line is how the test observes that.
  s.filler_word_removal_enabled = false;
  const std::string english = "This is a long enough English sentence for the detector to be confident about it.";
  EXPECT_EQ(run(english, s, LanguageEvidence::unknown()), english);
  EXPECT_FALSE(logs.contains("Text-based language detection resolved"));
  // Choosing a filler list now needs the language. This run follows the negative check because
  // both read the same log capture.
  s.filler_word_removal_enabled = true;
  EXPECT_EQ(run("Um, " + english, s, LanguageEvidence::unknown()), english);
  EXPECT_TRUE(logs.contains("Text-based language detection resolved 'en'"));
}

TEST(TextFilterTest, SkipCustomWords) {
  AppSettings s;
  s.custom_words = {"OpenAI"};
  // The skip flag wins over a filled custom word list.
  EXPECT_EQ(filter_transcription_text("open ai", s, true, LanguageEvidence::user_selected("en"), {}), "open ai");
  EXPECT_EQ(filter_transcription_text("open ai", s, false, LanguageEvidence::user_selected("en"), {}), "OpenAI");
}

TEST(LanguageDetectTest, AllowedList) {
  const std::string french = "Bonjour à tous, nous allons parler aujourd'hui de la réunion de demain matin.";
  // An empty allowed list means no restriction. A regional entry such as "fr-CA" admits its base
  // language, and the result is the bare "fr".
  EXPECT_EQ(detect_language(french, {}), "fr");
  EXPECT_EQ(detect_language(french, {"fr-CA", "en"}), "fr");
  // A list with no usable language yields no answer; it does not fall back to unrestricted
  // detection.
  EXPECT_EQ(detect_language(french, {"xx-Unknown"}), std::nullopt);
  EXPECT_EQ(detect_language("這裡的軟體是我們公司開發的，非常好用。", {}), "zh");
}

TEST(SpacingTest, Normalize) {
  // Spaces before "," and "!" go, but none is added after the comma.
  EXPECT_EQ(normalize_spacing("  a  \t b ,c   !  "), "a b,c!");
  // Line breaks survive this helper, whereas the whole filter turns them into spaces.
  EXPECT_EQ(normalize_spacing("a\n\nb"), "a\n\nb");
}

}  // namespace
}  // namespace velto::text
