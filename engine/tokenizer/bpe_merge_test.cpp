#include "engine/tokenizer/bpe_merge.h"

#include <gtest/gtest.h>

#include <map>

namespace transcribe {
namespace {

// Stale candidates must be dropped: after "b c" merges, the queued "a b" no longer applies.
TEST(BpeMerge, StaleCandidatesAreSkipped) {
  const std::map<std::string, int32_t, std::less<>> ranks = {{"bc", 0}, {"ab", 1}, {"abc", 5}, {"bcd", 2}};
  const MergeRank rank = [&](std::string_view a, std::string_view b) -> std::optional<int32_t> {
    const auto it = ranks.find(std::string(a) + std::string(b));
    if (it == ranks.end()) return std::nullopt;
    return it->second;
  };
  const auto got = bpe_merge_word("abcd", {1, 1, 1, 1}, rank);
  EXPECT_EQ(got, (std::vector<std::string_view>{"a", "bcd"}));
  EXPECT_TRUE(bpe_merge_word("", {}, rank).empty());
  EXPECT_EQ(bpe_merge_word("\xC3\xA9x", {2, 1}, rank), (std::vector<std::string_view>{"\xC3\xA9", "x"}));
}

}  // namespace
}  // namespace transcribe
