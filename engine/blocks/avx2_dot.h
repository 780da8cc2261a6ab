#pragma once
// One weight row dotted with F32 inputs, for the few-row kernels (a decode step's products):
// four chains of fused multiply-adds in flight, the row read front to back (interleaving several
// rows' streams defeats the prefetcher, a third slower). F32 weights, or IEEE halves widened as
// they are loaded. Callers check for AVX2, FMA and F16C first (packed_matmul_supported()).

#if defined(__x86_64__) && defined(__GNUC__)
#include "engine/blocks/x86_intrinsics.h"

#include <cstdint>

#include "engine/blocks/avx2_reduce.h"

namespace transcribe {

__attribute__((target("avx2,fma,f16c"))) inline __m256 avx2_load8(const float* p) { return _mm256_loadu_ps(p); }

__attribute__((target("avx2,fma,f16c"))) inline __m256 avx2_load8(const uint16_t* p) {
  return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

__attribute__((target("avx2,fma,f16c"))) inline float avx2_widen1(float v) { return v; }

__attribute__((target("avx2,fma,f16c"))) inline float avx2_widen1(uint16_t v) { return _cvtsh_ss(v); }

// sum_k w[k] · x[k] for k < n.
template <typename W>
__attribute__((target("avx2,fma,f16c"))) inline float avx2_dot(const W* w, const float* x, int64_t n) {
  __m256 a0 = _mm256_setzero_ps(), a1 = _mm256_setzero_ps(), a2 = _mm256_setzero_ps(), a3 = _mm256_setzero_ps();
  int64_t k = 0;
  for (; k + 32 <= n; k += 32) {
    a0 = _mm256_fmadd_ps(avx2_load8(w + k), _mm256_loadu_ps(x + k), a0);
    a1 = _mm256_fmadd_ps(avx2_load8(w + k + 8), _mm256_loadu_ps(x + k + 8), a1);
    a2 = _mm256_fmadd_ps(avx2_load8(w + k + 16), _mm256_loadu_ps(x + k + 16), a2);
    a3 = _mm256_fmadd_ps(avx2_load8(w + k + 24), _mm256_loadu_ps(x + k + 24), a3);
  }
  for (; k + 8 <= n; k += 8) a0 = _mm256_fmadd_ps(avx2_load8(w + k), _mm256_loadu_ps(x + k), a0);
  float s = hsum8(_mm256_add_ps(_mm256_add_ps(a0, a1), _mm256_add_ps(a2, a3)));
  for (; k < n; ++k) s += x[k] * avx2_widen1(w[k]);
  return s;
}

}  // namespace transcribe
#endif
