/*
 * Takes the best-scoring id of each valid frame and keeps it only when it differs from the frame
 * before and is not the blank, so ids and frame indices grow in step. The per-frame pick is a
 * function of its own, with one rule for ties and NaN.
 */
#include "onnx_pipelines/decode/ctc.h"

#include <algorithm>
#include <limits>
#include <optional>

namespace orvane::decode {

size_t argmax_first(const float* scores, size_t n) {
  size_t best = 0;
  float best_score = -std::numeric_limits<float>::infinity();
  for (size_t i = 0; i < n; ++i) {
    // Strict comparison keeps the first of equal scores and is false for NaN.
    if (scores[i] > best_score) {
      best_score = scores[i];
      best = i;
    }
  }
  return best;
}

}  // namespace orvane::decode

namespace orvane::decode::ctc {

std::vector<CtcResult> greedy_decode(const float* scores, size_t batch, size_t frames, size_t vocab,
                                     const std::vector<int64_t>& lengths, int64_t blank_id) {
  std::vector<CtcResult> out(batch);
  for (size_t b = 0; b < batch; ++b) {
    // A row with no entry in lengths decodes to nothing.
    const int64_t len = b < lengths.size() ? lengths[b] : 0;
    const size_t valid = static_cast<size_t>(std::clamp<int64_t>(len, 0, static_cast<int64_t>(frames)));
    std::optional<int64_t> previous;
    for (size_t t = 0; t < valid; ++t) {
      const auto best = static_cast<int64_t>(argmax_first(scores + (b * frames + t) * vocab, vocab));
      if (best != previous && best != blank_id) {
        out[b].ids.push_back(best);
        out[b].frames.push_back(static_cast<uint32_t>(t));
      }
      // Blanks are remembered too, so 3, blank, 3 emits 3 twice while 3, 3 emits it once.
      previous = best;
    }
  }
  return out;
}

}  // namespace orvane::decode::ctc
