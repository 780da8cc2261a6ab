#pragma once
// The greedy step rule of the autoregressive decoders: pick the best token, stop at the end
// token or when one token repeats more often than allowed.

#include <cstdint>
#include <optional>

namespace orvane::decode::greedy {

class GreedyStepper {
 public:
  GreedyStepper(int64_t end_id, uint32_t max_repeats) : end_id_(end_id), max_repeats_(max_repeats) {}

  // Chooses from one row of `n` scores; nullopt means stop. The caller appends the id.
  std::optional<int64_t> step(const float* scores, size_t n);

 private:
  int64_t end_id_;
  uint32_t max_repeats_;
  std::optional<int64_t> previous_;
  uint32_t repeats_ = 0;
};

}  // namespace orvane::decode::greedy
