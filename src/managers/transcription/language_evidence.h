#pragma once
// How a transcription arrived at the language of its text; produced by the transcription and
// the live preview, consumed by the text filter. The four coded variants carry a language tag
// ("en", "zh-Hant", "yue"); TranslatedToEnglish and Unknown carry none.

#include <cstdint>
#include <string>

namespace velto::transcription {

struct LanguageEvidence {
  enum class Kind : uint8_t { UserSelected, ModelConstrained, ModelDetected, TextDetected, TranslatedToEnglish, Unknown };
  Kind kind = Kind::Unknown;
  std::string language;  // empty for TranslatedToEnglish and Unknown

  static LanguageEvidence user_selected(std::string c) { return {Kind::UserSelected, std::move(c)}; }
  static LanguageEvidence model_constrained(std::string c) { return {Kind::ModelConstrained, std::move(c)}; }
  static LanguageEvidence model_detected(std::string c) { return {Kind::ModelDetected, std::move(c)}; }
  static LanguageEvidence text_detected(std::string c) { return {Kind::TextDetected, std::move(c)}; }
  static LanguageEvidence translated_to_english() { return {Kind::TranslatedToEnglish, {}}; }
  static LanguageEvidence unknown() { return {}; }
  bool operator==(const LanguageEvidence&) const = default;
};

}  // namespace velto::transcription
