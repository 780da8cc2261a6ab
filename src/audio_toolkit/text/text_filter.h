#pragma once
// The transcript filter every finished transcript passes through before anything else sees it:
// output language, Chinese script, custom words, filler words, stutters, whitespace and the
// user's word replacements, in that order. Never fails; patterns built from user data that do
// not compile are skipped. Any thread.

#include <optional>
#include <string>
#include <vector>

#include "managers/transcription/language_evidence.h"
#include "settings/app_settings.h"

namespace velto::text {

using transcription::LanguageEvidence;

std::string filter_transcription_text(std::string text, const settings::AppSettings& settings, bool skip_custom_words,
                                      const LanguageEvidence& evidence,
                                      const std::vector<std::string>& allowed_languages);

// The built-in filler words for an output language (nothing: the base list only).
std::vector<std::string> builtin_filler_words(const std::optional<std::string>& language);

// Single steps, exposed for tests.
std::string remove_filler_words(const std::string& text, const std::vector<std::string>& words);
std::string collapse_stutters(const std::string& text);
std::string apply_word_replacements(const std::string& text, const std::vector<settings::WordReplacement>& replacements);

}  // namespace velto::text
