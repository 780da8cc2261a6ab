#pragma once
// Horizontal reductions of an eight-lane float vector, for the custom kernels of engine/blocks
// (callers are compiled for AVX2 themselves; these need only AVX).

#if defined(__x86_64__) && defined(__GNUC__)
#include "engine/blocks/x86_intrinsics.h"

namespace transcribe {

__attribute__((target("avx"))) inline float hsum8(__m256 v) {
  __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  s = _mm_add_ps(s, _mm_movehl_ps(s, s));
  return _mm_cvtss_f32(_mm_add_ss(s, _mm_movehdup_ps(s)));
}

__attribute__((target("avx"))) inline float hmax8(__m256 v) {
  __m128 m = _mm_max_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  m = _mm_max_ps(m, _mm_movehl_ps(m, m));
  return _mm_cvtss_f32(_mm_max_ss(m, _mm_movehdup_ps(m)));
}

}  // namespace transcribe
#endif
