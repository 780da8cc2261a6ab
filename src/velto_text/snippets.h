#pragma once
// Snippet expansion: a dictated trigger phrase is replaced by its stored expansion. When the whole
// dictation is one trigger the result is exactly that expansion; otherwise every trigger inside
// the text, at word boundaries, is replaced. Matching ignores letter case, the spacing between
// words and trailing punctuation.

#include <string>
#include <string_view>
#include <vector>

#include "settings/app_settings.h"

namespace velto::velto_text {

// The matching key: white-space runs become one space, trailing punctuation and white space go,
// the rest is upper-cased (full Unicode mapping). Leading punctuation stays.
std::string normalize_snippet_key(std::string_view text);

// Never fails: any problem leaves the text as it is.
std::string expand_snippets(const std::string& text, const std::vector<settings::Snippet>& snippets);

}  // namespace velto::velto_text
