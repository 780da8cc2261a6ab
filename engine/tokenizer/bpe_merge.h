// The BPE merge loop over one pre-tokenized word.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace transcribe {

// Priority of merging the adjacent texts `left` and `right` (smaller merges first), or none
// when the pair may not merge.
using MergeRank = std::function<std::optional<int32_t>(std::string_view left, std::string_view right)>;

// Splits `word` into initial symbols of the given byte lengths (summing to the word's size),
// merges the best-ranked adjacent pair until none qualifies (ties go to the leftmost pair),
// and returns the surviving symbols in order.
std::vector<std::string_view> bpe_merge_word(std::string_view word,
                                             const std::vector<std::size_t>& symbol_lengths,
                                             const MergeRank& rank);

}  // namespace transcribe
