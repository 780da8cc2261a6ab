#pragma once
// Detects the language of a text for the transcript filter: a two-letter ISO 639-1 code ("zh"
// for Chinese in either script) or nothing. `allowed` (language tags; only their primary subtag
// counts) limits the choice; an empty list allows any language, and a non-empty list naming no
// language the detector knows detects nothing. Pure, any thread.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velto::text {

std::optional<std::string> detect_language(std::string_view text, const std::vector<std::string>& allowed);

// The part of a language tag before the first '-' or '_'.
std::string primary_subtag(std::string_view code);

}  // namespace velto::text
