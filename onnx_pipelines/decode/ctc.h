#pragma once
// Greedy CTC decoding and the argmax rule the greedy decoders share.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace orvane::decode {

// Index of the greatest score: the first of equal maxima; NaN never wins. 0 for an all-NaN row.
size_t argmax_first(const float* scores, size_t n);

}  // namespace orvane::decode

namespace orvane::decode::ctc {

struct CtcResult {
  std::vector<int64_t> ids;
  std::vector<uint32_t> frames;  // frame index at which each id was emitted
};

// scores: [batch, frames, vocab] row-major (log-probabilities or logits). lengths: the valid
// frame count of each row (clamped to `frames`). Repeats without a blank between collapse.
std::vector<CtcResult> greedy_decode(const float* scores, size_t batch, size_t frames, size_t vocab,
                                     const std::vector<int64_t>& lengths, int64_t blank_id);

}  // namespace orvane::decode::ctc
