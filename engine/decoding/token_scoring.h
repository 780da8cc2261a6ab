#pragma once
// Scoring one step of a greedy decoder's logits.

#include <cstdint>

namespace transcribe {

// Index of the largest value; the first maximum wins; fewer than two values give 0.
int32_t argmax_first(const float* v, int32_t n);

// 1 - entropy / ln(V) of the softmax over the first V logits (1 when ln V <= 0): near 1 for a
// peaked distribution, near 0 for a flat one.
float token_confidence(const float* logits, int32_t V);

}  // namespace transcribe
