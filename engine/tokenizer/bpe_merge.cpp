/*
 * Merges symbols kept as a linked list inside a vector, taking candidate pairs from a heap. All
 * adjacent pairs are queued first; each merge folds the right symbol into the left one and queues
 * the pairs this creates with its neighbours. Outdated heap entries stay until they are popped and
 * checked. The returned views point into the caller's word, which must outlive them.
 */
#include "engine/tokenizer/bpe_merge.h"

#include <queue>

namespace transcribe {
namespace {

struct Symbol {
  std::size_t start;
  std::size_t length;  // 0 once merged into its left neighbour
  int64_t prev;
  int64_t next;
};

// Text and length record the pair as it was when queued, so a later change to either symbol can be
// noticed.
struct MergeCandidate {
  int64_t left;
  int64_t right;
  std::string text;
  int32_t priority;
  std::size_t length;
};

// std::priority_queue pops its greatest element, so the order is reversed: priority 1 comes out
// before 3, and equal priorities go by the smaller left index.
struct LaterFirst {
  bool operator()(const MergeCandidate& a, const MergeCandidate& b) const {
    if (a.priority != b.priority) return a.priority > b.priority;
    return a.left > b.left;
  }
};

}  // namespace

std::vector<std::string_view> bpe_merge_word(std::string_view word,
                                             const std::vector<std::size_t>& symbol_lengths,
                                             const MergeRank& rank) {
  std::vector<Symbol> symbols;
  symbols.reserve(symbol_lengths.size());
  std::size_t start = 0;
  for (std::size_t len : symbol_lengths) {
    const auto index = static_cast<int64_t>(symbols.size());
    symbols.push_back({start, len, index - 1, index + 1});
    start += len;
  }
  if (!symbols.empty()) symbols.back().next = -1;

  const auto text_of = [&](int64_t i) { return word.substr(symbols[i].start, symbols[i].length); };
  std::priority_queue<MergeCandidate, std::vector<MergeCandidate>, LaterFirst> heap;
  const auto try_queue = [&](int64_t left, int64_t right) {
    if (left < 0 || right < 0) return;
    const std::string_view a = text_of(left);
    const std::string_view b = text_of(right);
    if (const auto priority = rank(a, b)) {
      std::string text;
      text.reserve(a.size() + b.size());
      text.append(a).append(b);
      heap.push({left, right, std::move(text), *priority, a.size() + b.size()});
    }
  };

  for (std::size_t i = 1; i < symbols.size(); ++i)
    try_queue(static_cast<int64_t>(i) - 1, static_cast<int64_t>(i));

  while (!heap.empty()) {
    const MergeCandidate top = heap.top();
    heap.pop();
    Symbol& left = symbols[top.left];
    Symbol& right = symbols[top.right];
    // Candidates are left in the heap when their symbols change; drop the stale ones here.
    if (left.length == 0 || right.length == 0 || left.next != top.right ||
        left.length + right.length != top.length || word.substr(left.start, top.length) != top.text)
      continue;
    left.length += right.length;
    right.length = 0;
    // Unlinks the absorbed symbol. Merging "b" and "c" in "abcd" leaves symbol 1 with length 2,
    // its next at 3, and symbol 3's prev at 1.
    left.next = right.next;
    if (right.next >= 0) symbols[right.next].prev = top.left;
    try_queue(left.prev, top.left);
    try_queue(top.left, left.next);
  }

  std::vector<std::string_view> out;
  // Merges fold leftwards, so symbol 0 is never absorbed and can start the walk.
  for (int64_t i = symbols.empty() ? -1 : 0; i >= 0; i = symbols[i].next)
    if (symbols[i].length > 0) out.push_back(text_of(i));
  return out;
}

}  // namespace transcribe
