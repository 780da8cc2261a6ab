/*
 * Reduces a row of logits to a greedy choice and a confidence score, through two independent
 * functions that keep no state.
 */
#include "engine/decoding/token_scoring.h"

#include <algorithm>
#include <cmath>

namespace transcribe {

int32_t argmax_first(const float* v, int32_t n) {
  if (n < 2) return 0;
  int32_t best = 0;
  for (int32_t i = 1; i < n; ++i) {
    if (v[i] > v[best]) best = i;
  }
  return best;
}

float token_confidence(const float* logits, int32_t V) {
  const double lnv = std::log(static_cast<double>(V));
  // The negated test also catches the NaN that a negative V gives, and returns before logits[0] is
  // read.
  if (!(lnv > 0.0)) return 1.0f;
  float m = logits[0];
  for (int32_t i = 1; i < V; ++i) m = std::max(m, logits[i]);
  double sum = 0.0;
  // With the maximum subtracted no exponent exceeds 0, so exp cannot overflow; the common factor
  // cancels in p.
  for (int32_t i = 0; i < V; ++i) sum += std::exp(static_cast<double>(logits[i] - m));
  double entropy = 0.0;
  for (int32_t i = 0; i < V; ++i) {
    const double p = std::exp(static_cast<double>(logits[i] - m)) / sum;
    // The small offset keeps log(0) out when a probability underflows.
    entropy -= p * std::log(p + 1e-10);
  }
  return static_cast<float>(1.0 - entropy / lnv);
}

}  // namespace transcribe
