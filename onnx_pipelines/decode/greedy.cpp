/*
 * Chooses the highest-scoring token for each decoding step and carries the last token and its run
 * length from call to call.
 */
#include "onnx_pipelines/decode/greedy.h"

#include "logging/log.h"
#include "onnx_pipelines/decode/ctc.h"

namespace orvane::decode::greedy {

std::optional<int64_t> GreedyStepper::step(const float* scores, size_t n) {
  const auto best = static_cast<int64_t>(argmax_first(scores, n));
  if (best == end_id_) return std::nullopt;
  if (previous_ == best) {
    ++repeats_;
    // With a limit of 3, the fourth equal token in a row stops the decode.
    if (repeats_ > max_repeats_) {
      velto::log::warn("orvane::decode::greedy", "Greedy decode: token {} repeated {} consecutive times, stopping", best,
                       repeats_);
      return std::nullopt;
    }
  } else {
    repeats_ = 1;
  }
  previous_ = best;
  return best;
}

}  // namespace orvane::decode::greedy
