/*
 * Reduces a step's logits to one summary per range, then derives the greedy token and its
 * log-probability from those summaries alone. scan_logits cuts the vector at the split and passes
 * each part to scan_range, which picks the AVX2 or the scalar loop. Both loops find the maximum
 * first, because the second pass subtracts it before exponentiating. The two parts share one flag,
 * which the loops can clear but not set again.
 */
#include "engine/decoding/logit_scan.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>

#include "engine/blocks/avx2_exp.h"
#include "engine/blocks/packed_matmul.h"

#if defined(__x86_64__) && defined(__GNUC__)
#define VELTO_SCAN_X86 1
#include "engine/blocks/x86_intrinsics.h"
#endif

namespace transcribe {
namespace {

constexpr float kNegInf = -std::numeric_limits<float>::infinity();
// Float lanes add at most this many values each before their sums move into double.
constexpr int32_t kCarryEvery = 256;

std::atomic<bool> g_scalar_only{false};

LogitRange scan_scalar(const float* v, int32_t from, int32_t to, bool* ordinary) {
  LogitRange r = masked_logit_range();
  for (int32_t i = from; i < to; ++i) {
    const float x = v[i];
    if (std::isnan(x) || x == std::numeric_limits<float>::infinity()) *ordinary = false;
    // Starting from −infinity with a strict comparison keeps masked values and NaN out and leaves
    // the first of equal maxima in place.
    if (x > r.max && std::isfinite(x)) {
      r.max = x;
      r.arg = i;
    }
  }
  if (r.arg < 0) return r;
  // Without vector lanes to spread the sums over, they run in double.
  for (int32_t i = from; i < to; ++i) {
    // Subtracting the maximum keeps exponents at or below 0, so no term overflows and the maximum
    // itself adds exactly 1.
    if (std::isfinite(v[i])) r.sum += std::exp(static_cast<double>(v[i]) - r.max);
  }
  return r;
}

#if VELTO_SCAN_X86

// Eight values from v[i] on, −infinity past `to`.
__attribute__((target("avx2,fma"))) inline __m256 load_tail8(const float* v, int32_t i, int32_t to) {
  alignas(32) float tail[8];
  // The padding cannot change the result: −infinity is not greater than any lane's best, and the
  // summing pass masks it to 0.
  for (int32_t j = 0; j < 8; ++j) tail[j] = i + j < to ? v[i + j] : kNegInf;
  return _mm256_load_ps(tail);
}

__attribute__((target("avx2,fma"))) LogitRange scan_avx2(const float* v, int32_t from, int32_t to, bool* ordinary) {
  LogitRange r = masked_logit_range();
  if (to <= from) return r;
  const __m256 inf = _mm256_set1_ps(std::numeric_limits<float>::infinity());
  __m256 best = _mm256_set1_ps(kNegInf);
  __m256i best_at = _mm256_set1_epi32(-1);
  __m256i at = _mm256_add_epi32(_mm256_set1_epi32(from), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
  const __m256i step = _mm256_set1_epi32(8);
  __m256 odd = _mm256_setzero_ps();  // lanes that met a NaN or +infinity
  for (int32_t i = from; i < to; i += 8) {
    const __m256 x = i + 8 <= to ? _mm256_loadu_ps(v + i) : load_tail8(v, i, to);
    odd = _mm256_or_ps(odd, _mm256_or_ps(_mm256_cmp_ps(x, x, _CMP_UNORD_Q), _mm256_cmp_ps(x, inf, _CMP_EQ_OQ)));
    // Strictly greater keeps each lane's first index of its maximum; +infinity never counts.
    const __m256 greater = _mm256_and_ps(_mm256_cmp_ps(x, best, _CMP_GT_OQ), _mm256_cmp_ps(x, inf, _CMP_NEQ_OQ));
    best = _mm256_blendv_ps(best, x, greater);
    // The byte-wise blend moves whole indices, since a comparison sets all bits of a lane or none.
    best_at = _mm256_blendv_epi8(best_at, at, _mm256_castps_si256(greater));
    at = _mm256_add_epi32(at, step);
  }
  if (_mm256_movemask_ps(odd) != 0) *ordinary = false;
  alignas(32) float lane_max[8];
  alignas(32) int32_t lane_at[8];
  _mm256_store_ps(lane_max, best);
  _mm256_store_si256(reinterpret_cast<__m256i*>(lane_at), best_at);
  for (int j = 0; j < 8; ++j) {
    if (lane_at[j] < 0) continue;
    // Lanes are not in index order, so ties need the index test. With from = 0 and equal maxima at
    // 9 and 16, lane 0 reports 16 first, then lane 1 replaces it with 9.
    if (lane_max[j] > r.max || (lane_max[j] == r.max && lane_at[j] < r.arg)) {
      r.max = lane_max[j];
      r.arg = lane_at[j];
    }
  }
  if (r.arg < 0) return r;
  const __m256 m = _mm256_set1_ps(r.max);
  double sum = 0.0;
  __m256 part = _mm256_setzero_ps();
  int32_t k = 0;
  for (int32_t i = from; i < to; i += 8) {
    const __m256 x = i + 8 <= to ? _mm256_loadu_ps(v + i) : load_tail8(v, i, to);
    // Only finite values count: NaN and ±infinity give NaN or ±infinity below, masked to 0.
    const __m256 d = _mm256_sub_ps(x, m);
    // x − x is 0 for a finite value and NaN for NaN or either infinity, so the ordered comparison
    // selects just the finite lanes.
    const __m256 finite = _mm256_cmp_ps(_mm256_sub_ps(x, x), _mm256_setzero_ps(), _CMP_EQ_OQ);
    part = _mm256_add_ps(part, _mm256_and_ps(finite, exp8_nonpositive(d)));
    // The carry comes after 256 / 8 = 32 vectors, so a lane gathers at most 32 terms before it is
    // emptied.
    if (++k == kCarryEvery / 8) {
      alignas(32) float lanes[8];
      _mm256_store_ps(lanes, part);
      for (float l : lanes) sum += l;
      part = _mm256_setzero_ps();
      k = 0;
    }
  }
  // Adds what the lanes gathered since the last carry; they are zero if the range ended on one.
  alignas(32) float lanes[8];
  _mm256_store_ps(lanes, part);
  for (float l : lanes) sum += l;
  r.sum = sum;
  return r;
}

#endif

LogitRange scan_range(const float* v, int32_t from, int32_t to, bool* ordinary) {
#if VELTO_SCAN_X86
  // Relaxed order is enough because the flag publishes no other data.
  if (packed_matmul_supported() && !g_scalar_only.load(std::memory_order_relaxed)) {
    return scan_avx2(v, from, to, ordinary);
  }
#endif
  return scan_scalar(v, from, to, ordinary);
}

}  // namespace

double LogitRange::log_sum_exp() const {
  // The stored sum is scaled by exp(−max), so max is added back in the log domain. Two values of 1
  // give max 1, sum 2 and 1 + ln 2 ≈ 1.693.
  if (arg < 0 || !(sum > 0.0)) return -std::numeric_limits<double>::infinity();
  return static_cast<double>(max) + std::log(sum);
}

LogitScan scan_logits(const float* v, int32_t n, int32_t split) {
  // A negative length must become 0 before the clamp, whose lower bound may not exceed its upper
  // one.
  n = std::max(n, 0);
  split = std::clamp(split, 0, n);
  LogitScan s{masked_logit_range(), masked_logit_range(), true};
  s.low = scan_range(v, 0, split, &s.ordinary);
  s.high = scan_range(v, split, n, &s.ordinary);
  return s;
}

void logit_scan_scalar_only_for_tests(bool only) { g_scalar_only.store(only); }

int32_t greedy_from_scan(const LogitScan& s, float* logprob) {
  // The low range's indices come first: on a tie its maximum is the first.
  const LogitRange& win = s.low.arg >= 0 && (s.high.arg < 0 || s.low.max >= s.high.max) ? s.low : s.high;
  // The high range is also the fallback when both are empty, so this one test covers a step
  // without finite values.
  if (win.arg < 0) {
    *logprob = kNegInf;
    return 0;
  }
  // The two sums are relative to different maxima and must be rescaled to the winner's before
  // adding. Low max 2, sum 1.5 and high max 1, sum 1 give 1.5 + e^−1 ≈ 1.868, a log-probability of
  // about −0.625.
  const double m = win.max;
  double total = 0.0;
  for (const LogitRange* r : {&s.low, &s.high}) {
    if (r->arg >= 0) total += r->sum * std::exp(static_cast<double>(r->max) - m);
  }
  *logprob = total > 0.0 ? static_cast<float>(-std::log(total)) : kNegInf;
  return win.arg;
}

}  // namespace transcribe
