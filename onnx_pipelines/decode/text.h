#pragma once
// Small clean-ups that turn token texts into a transcript.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::decode {

inline constexpr std::string_view kWordMarker = "\xE2\x96\x81";  // "▁", U+2581

// Every "▁" becomes one space.
std::string replace_word_marker(std::string_view text);
// Every " '" becomes "'".
std::string fix_apostrophes(std::string_view text);
// Concatenates the texts with "▁" replaced, trims, then fixes apostrophes.
std::string join_tokens(const std::vector<std::string>& texts);
// The vocabulary text of each id, skipping ids beyond the list and "<unk>".
std::vector<std::string> select_pieces(const std::vector<int64_t>& ids, const std::vector<std::string>& vocab);

}  // namespace orvane::decode
