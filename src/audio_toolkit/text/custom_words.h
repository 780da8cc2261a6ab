#pragma once
// Custom-word correction: runs of one to three transcribed words whose letters (or sound) nearly
// match a word from the user's list are replaced by that word, keeping the punctuation around
// the run and adapting the capitalisation. The result is the tokens re-joined with single
// spaces, whether or not anything was replaced. Pure; never fails.

#include <string>
#include <string_view>
#include <vector>

namespace velto::text {

std::string apply_custom_words(std::string_view text, const std::vector<std::string>& custom_words,
                               double threshold);

// Building blocks, exposed for tests.
std::u32string word_key(std::u32string_view text);  // alphanumerics only, fully lower-cased
size_t levenshtein(std::u32string_view a, std::u32string_view b);
std::string soundex(std::string_view key);  // key made of a-z only

}  // namespace velto::text
