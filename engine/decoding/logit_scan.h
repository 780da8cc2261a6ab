#pragma once
// A decoder step's logits summarised in two vectorised passes, from which the greedy token, its
// log-probability and a range's total probability all follow: the host work of a step that
// otherwise walks the whole vocabulary once per rule, each walk with a double-precision exp.

#include <cstdint>

namespace transcribe {

// A range of logits: its largest finite value (−infinity when it has none), the first index that
// holds it (−1: none), and Σ exp(v − max) over its finite values (0: none).
struct LogitRange {
  float max;
  int32_t arg;
  double sum;
  // ln Σ exp(v) over the range's finite values; −infinity when there is none.
  double log_sum_exp() const;
};

// [0, split) and [split, n) of the same step (split clamped to [0, n]): whisper's text tokens and
// timestamps. `ordinary` is false when a NaN or +infinity was met; a caller then takes the
// scalar reference path, whose rules for such values the ranges do not follow.
struct LogitScan {
  LogitRange low, high;
  bool ordinary;
};

// With AVX2 the sums run in float lanes (an exp within two ulps), carried into double every few
// hundred values; elsewhere a scalar loop sums in double. Either is within 1e-6 relative of the
// double-precision sums, with the same maxima and indices.
LogitScan scan_logits(const float* v, int32_t n, int32_t split);

// Tests: while set, the scan keeps to the scalar loop on a CPU with AVX2.
void logit_scan_scalar_only_for_tests(bool only);

// The range with every value masked to −infinity, as masking it would leave it.
inline LogitRange masked_logit_range() { return {-__builtin_inff(), -1, 0.0}; }

// The greedy token over the whole of a scan (the first maximum; 0 when no value is finite) and its
// log-probability under the softmax of every finite value (−infinity when none is).
int32_t greedy_from_scan(const LogitScan& s, float* logprob);

}  // namespace transcribe
