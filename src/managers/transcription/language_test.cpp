/*
 * Checks the language decisions of a transcription as plain input and output, without an engine or
 * a loaded model. The tests follow the order in which a run uses the functions: the choice is
 * resolved, the run's language and task are picked, and evidence about the text's language is
 * derived. The removal of "nan" artefacts is tested apart from these.
 */
#include "managers/transcription/language.h"

#include <gtest/gtest.h>

namespace velto::transcription {
namespace {

using K = LanguageEvidence::Kind;

TEST(ResolveLanguageIntent, Cases) {
  struct Case {
    std::string selected;
    ModelLanguageInfo model;
    std::string expected;
  };
  // Without detection "auto" prefers English, and otherwise takes the first entry cut to its
  // primary subtag, so "zh-Hans" gives "zh". An unsupported "ja" becomes "auto" on a detecting
  // model, but stays "ja" when the model lists no languages or is unknown.
  const std::vector<Case> cases = {
      {"de-CH", {true, {"en", "de"}, false}, "de"},
      {"fil", {true, {"en", "tl"}, false}, "tl"},
      {"nb", {true, {"no", "sv"}, false}, "no"},
      {"auto", {true, {"fr", "en"}, false}, "en"},
      {"auto", {true, {"zh-Hans", "ja"}, false}, "zh"},
      {"auto", {true, {"fr", "en"}, true}, "auto"},
      {"ja", {true, {"fr", "en"}, true}, "auto"},
      {"ja", {true, {}, false}, "ja"},
      {"ja", {false, {}, false}, "ja"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.selected + " -> " + c.expected);
    EXPECT_EQ(resolve_language_intent(c.selected, c.model), c.expected);
  }
}

TEST(SelectRunLanguageAndTask, TranslationOnlyWhenAllowedAndNotEnglish) {
  auto fr = select_run_language_and_task(true, "fr", {"en", "fr"}, true);
  EXPECT_EQ(fr.task, engine_supervisor::Task::Translate);
  EXPECT_EQ(fr.target_language, "en");
  EXPECT_EQ(fr.language, "fr");
  // English speech needs no translation into English, so the task falls back to Transcribe and no
  // target is set.
  auto en = select_run_language_and_task(true, "en", {"en", "fr"}, true);
  EXPECT_EQ(en.task, engine_supervisor::Task::Transcribe);
  EXPECT_FALSE(en.target_language);
  auto denied = select_run_language_and_task(true, "fr", {"en", "fr"}, false);
  EXPECT_EQ(denied.task, engine_supervisor::Task::Transcribe);
  auto unknown = select_run_language_and_task(false, "it", {"en", "fr"}, true);
  EXPECT_FALSE(unknown.language);
  // "auto" is never requested as a language, even if the model's list contains it.
  EXPECT_FALSE(select_run_language_and_task(false, "auto", {"auto"}, true).language);
}

TEST(DecideLanguageEvidence, Cases) {
  EXPECT_EQ(decide_language_evidence("de-CH", "de", {"en", "de"}, false), (LanguageEvidence{K::UserSelected, "de"}));
  EXPECT_EQ(decide_language_evidence("auto", "en", {"en", "fr"}, false), (LanguageEvidence{K::ModelConstrained, "en"}));
  // With a single model language the text can only be in that one, so "en" wins over the selected
  // "fr".
  EXPECT_EQ(decide_language_evidence("fr", std::nullopt, {"en"}, false), (LanguageEvidence{K::ModelConstrained, "en"}));
  EXPECT_EQ(decide_language_evidence("fr", "fr", {"en", "fr"}, true).kind, K::TranslatedToEnglish);
  EXPECT_EQ(decide_language_evidence("auto", std::nullopt, {"en", "fr"}, false).kind, K::Unknown);
  EXPECT_EQ(with_detected_language(LanguageEvidence::unknown(), "fr"), (LanguageEvidence{K::ModelDetected, "fr"}));
  EXPECT_EQ(with_detected_language(LanguageEvidence::unknown(), "auto").kind, K::Unknown);
  EXPECT_EQ(debug_form({K::UserSelected, "de"}), "UserSelected(\"de\")");
}

TEST(CleanNanArtifacts, Cases) {
  // Only whole words go, in either case, and "banana" stays. A full stop after a removed word goes
  // with it, one before it is kept.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"ok nan. nan done", "ok done"},
      {"Hello.nan world", "Hello. world"},
      {"nan nan nan hello", "hello"},
      {"banana nan split", "banana split"},
      {"NAN, fine ,", "fine,"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(clean_nan_artifacts(in), out) << in;
}

}  // namespace
}  // namespace velto::transcription
