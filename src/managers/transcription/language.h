#pragma once
// The language decisions of a transcription: what the user's choice means for the loaded model,
// which language and task a run asks for, and what is known about the output's language.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "engine_supervisor/protocol.h"
#include "managers/transcription/language_evidence.h"

namespace velto::transcription {

// `UserSelected("de")`, `TranslatedToEnglish`, `Unknown`.
std::string debug_form(const LanguageEvidence& e);

struct ModelLanguageInfo {
  bool known = false;  // the catalogue knows the model
  std::vector<std::string> supported_languages;
  bool supports_language_detection = false;
};

// The selected language resolved against the model's languages (primary subtags compared, "fil"
// as "tl" and "nb" as "no"); "auto" for a detecting model, else English or the first entry.
std::string resolve_language_intent(const std::string& selected, const ModelLanguageInfo& model);

struct RunLanguageAndTask {
  std::optional<std::string> language;
  std::optional<std::string> target_language;
  engine_supervisor::Task task = engine_supervisor::Task::Transcribe;
};
RunLanguageAndTask select_run_language_and_task(bool translate_to_english, const std::string& resolved,
                                                 const std::vector<std::string>& model_languages,
                                                 bool translation_allowed);

// Before the engine's detected language is taken into account.
LanguageEvidence decide_language_evidence(const std::string& selected, const std::optional<std::string>& requested,
                                          const std::vector<std::string>& model_languages, bool translated);
// A language an engine reported that names one: not empty and not "auto".
bool is_detected_language(const std::optional<std::string>& detected);
// `Unknown` becomes `ModelDetected` with a detected language (is_detected_language).
LanguageEvidence with_detected_language(LanguageEvidence e, const std::optional<std::string>& detected);

// The "nan" artefacts of the built-in Hinglish models.
std::string clean_nan_artifacts(const std::string& text);

// "[\"en\", \"de\"]".
std::string list_form(const std::vector<std::string>& items);

}  // namespace velto::transcription
