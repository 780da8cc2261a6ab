/*
 * Settles which language and task a run gets, records how the language of its text is known, and
 * removes stray "nan" from transcripts. resolve_language_intent turns the user's choice into the
 * model's own spelling of a code, which the exact lookup in select_run_language_and_task relies
 * on. Evidence is decided from the request first, and a detected language only fills the gap when
 * nothing better is known.
 */
#include "managers/transcription/language.h"

#include <re2/re2.h>

#include <algorithm>

#include <fmt/format.h>

namespace velto::transcription {
namespace {

// "zh-Hant" and "ZH_tw" both give "zh"; a code without a separator is kept whole.
std::string primary_subtag(const std::string& code) {
  auto pos = code.find_first_of("-_");
  std::string p = code.substr(0, pos);
  std::transform(p.begin(), p.end(), p.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return p;
}

// Folds two pairs of codes into one each, so that a choice of "nb" finds a model that lists "no".
std::string aliased(std::string p) {
  if (p == "fil") return "tl";
  if (p == "nb") return "no";
  return p;
}

bool same_language(const std::string& a, const std::string& b) {
  return aliased(primary_subtag(a)) == aliased(primary_subtag(b));
}

}  // namespace

std::string debug_form(const LanguageEvidence& e) {
  switch (e.kind) {
    case LanguageEvidence::Kind::UserSelected: return fmt::format("UserSelected(\"{}\")", e.language);
    case LanguageEvidence::Kind::ModelConstrained: return fmt::format("ModelConstrained(\"{}\")", e.language);
    case LanguageEvidence::Kind::ModelDetected: return fmt::format("ModelDetected(\"{}\")", e.language);
    case LanguageEvidence::Kind::TextDetected: return fmt::format("TextDetected(\"{}\")", e.language);
    case LanguageEvidence::Kind::TranslatedToEnglish: return "TranslatedToEnglish";
    case LanguageEvidence::Kind::Unknown: break;
  }
  return "Unknown";
}

std::string resolve_language_intent(const std::string& selected, const ModelLanguageInfo& model) {
  // With nothing to match against, the choice passes through as it is. This also guarantees that
  // front() below has an element.
  if (!model.known || model.supported_languages.empty()) return selected;
  const auto& langs = model.supported_languages;
  // The stricter pass runs first, so a model listing both "no" and "nb" gives "nb" for "nb-NO";
  // aliases count only when that finds nothing.
  if (selected != "auto") {
    for (const auto& l : langs)
      if (primary_subtag(l) == primary_subtag(selected)) return l;
    for (const auto& l : langs)
      if (same_language(l, selected)) return l;
  }
  if (model.supports_language_detection) return "auto";
  // This model cannot detect a language, so "auto" is no use to it: English if listed, otherwise
  // the first entry.
  for (const auto& l : langs)
    if (primary_subtag(l) == "en") return l;
  const auto& first = langs.front();
  if (first == "zh-Hans" || first == "zh-Hant") return "zh";
  return first;
}

RunLanguageAndTask select_run_language_and_task(bool translate_to_english, const std::string& resolved,
                                                 const std::vector<std::string>& model_languages,
                                                 bool translation_allowed) {
  RunLanguageAndTask out;
  if (resolved != "auto" && std::find(model_languages.begin(), model_languages.end(), resolved) != model_languages.end())
    out.language = resolved;
  // An unset language also differs from "en", so a run with automatic detection is still
  // translated; only one known to be English is not.
  if (translate_to_english && translation_allowed && out.language != std::optional<std::string>("en")) {
    out.task = engine_supervisor::Task::Translate;
    out.target_language = "en";
  }
  return out;
}

LanguageEvidence decide_language_evidence(const std::string& selected, const std::optional<std::string>& requested,
                                          const std::vector<std::string>& model_languages, bool translated) {
  using K = LanguageEvidence::Kind;
  // Checked first because translated text is English whatever was spoken.
  if (translated) return {K::TranslatedToEnglish, ""};
  if (requested && !requested->empty() && *requested != "auto") {
    // Credits the user only if the request matches their choice: selected "nb" with requested "no"
    // does, selected "fr" with requested "en" counts as the model's constraint.
    if (selected != "auto" && same_language(selected, *requested)) return {K::UserSelected, *requested};
    return {K::ModelConstrained, *requested};
  }
  if (model_languages.size() == 1) return {K::ModelConstrained, model_languages.front()};
  return LanguageEvidence::unknown();
}

bool is_detected_language(const std::optional<std::string>& detected) {
  return detected && !detected->empty() && *detected != "auto";
}

LanguageEvidence with_detected_language(LanguageEvidence e, const std::optional<std::string>& detected) {
  // Stronger evidence is never replaced by a detection.
  if (e.kind == LanguageEvidence::Kind::Unknown && is_detected_language(detected))
    return {LanguageEvidence::Kind::ModelDetected, *detected};
  return e;
}

std::string clean_nan_artifacts(const std::string& text) {
  // Keeps the punctuation and drops the word: "Hello.nan" becomes "Hello.". The word boundary
  // leaves ".nancy" alone.
  static const RE2 glued("(?i)([.!?,])nan\\b");
  static const RE2 alone("(?i)(^|\\s)nan[.!?,]?(\\s|$)");
  static const RE2 spaces("[ \\t]{2,}");
  static const RE2 before_punct("[ \\t]+([,.!?;:])");
  std::string s = text;
  RE2::GlobalReplace(&s, glued, "\\1");
  RE2::GlobalReplace(&s, alone, "\\1\\2");
  // Repeated because a match uses up the space the next one needs: "a nan nan b" still holds one
  // "nan" after the first pass. The leftover spaces are merged next.
  RE2::GlobalReplace(&s, alone, "\\1\\2");
  RE2::GlobalReplace(&s, spaces, " ");
  // Has to follow the removals, which can leave a space before punctuation: "yes nan , no" ends as
  // "yes, no".
  RE2::GlobalReplace(&s, before_punct, "\\1");
  auto first = s.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string::npos) return "";
  auto last = s.find_last_not_of(" \t\r\n\f\v");
  return s.substr(first, last - first + 1);
}

// Two items give ["en", "de"], and an empty list gives [].
std::string list_form(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) out += fmt::format("{}\"{}\"", i ? ", " : "", items[i]);
  return out + "]";
}

}  // namespace velto::transcription
