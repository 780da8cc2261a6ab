#pragma once
// An eight-lane e^x, and the sigmoid and SiLU made from it, for the custom kernels of
// engine/blocks (softmax, gates, a product's activation); callers are compiled for AVX2 and FMA
// themselves.

#if defined(__x86_64__) && defined(__GNUC__)
#include "engine/blocks/x86_intrinsics.h"

namespace transcribe {

// e^x for x ≤ 0 (softmax arguments): 2^n · p(r) with r = x − n·ln 2 split in two parts and a
// degree-6 polynomial, within two float ulps; arguments below −87.3 (where e^x leaves the normal
// floats) give exactly 0, so masked keys weigh nothing.
__attribute__((target("avx2,fma"))) inline __m256 exp8_nonpositive(__m256 x) {
  const __m256 tiny = _mm256_cmp_ps(x, _mm256_set1_ps(-87.3f), _CMP_LT_OQ);
  x = _mm256_max_ps(x, _mm256_set1_ps(-87.3f));
  const __m256 n = _mm256_round_ps(_mm256_mul_ps(x, _mm256_set1_ps(1.44269504088896341f)),
                                   _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  __m256 r = _mm256_fnmadd_ps(n, _mm256_set1_ps(0.693359375f), x);
  r = _mm256_fnmadd_ps(n, _mm256_set1_ps(-2.12194440e-4f), r);
  __m256 p = _mm256_set1_ps(1.9875691500e-4f);
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(1.3981999507e-3f));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(8.3334519073e-3f));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(4.1665795894e-2f));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(1.6666665459e-1f));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(5.0000001201e-1f));
  p = _mm256_fmadd_ps(p, _mm256_mul_ps(r, r), _mm256_add_ps(r, _mm256_set1_ps(1.0f)));
  const __m256i e = _mm256_slli_epi32(_mm256_add_epi32(_mm256_cvtps_epi32(n), _mm256_set1_epi32(127)), 23);
  return _mm256_andnot_ps(tiny, _mm256_mul_ps(p, _mm256_castsi256_ps(e)));
}

// sigmoid(g) = 1 / (1 + e^−g) for g ≥ 0, e^g / (1 + e^g) below, so the exponent never grows.
__attribute__((target("avx2,fma"))) inline __m256 sigmoid8(__m256 g) {
  const __m256 neg_abs = _mm256_or_ps(g, _mm256_set1_ps(-0.0f));
  const __m256 e = exp8_nonpositive(neg_abs);
  const __m256 r = _mm256_div_ps(_mm256_set1_ps(1.0f), _mm256_add_ps(_mm256_set1_ps(1.0f), e));
  return _mm256_blendv_ps(r, _mm256_mul_ps(e, r), g);  // g's sign bit picks e / (1 + e)
}

// x · sigmoid(x).
__attribute__((target("avx2,fma"))) inline __m256 silu8(__m256 x) { return _mm256_mul_ps(x, sigmoid8(x)); }

// The same three, sixteen lanes at a time where the CPU has AVX-512: every step is the eight-lane
// one's, so each lane's value is the same bit for bit. (The masked forms of max, round and convert
// take an explicit source, where GCC's unmasked ones read an undefined one and warn about it.)
__attribute__((target("avx512f"))) inline __m512 exp16_nonpositive(__m512 x) {
  const __mmask16 tiny = _mm512_cmp_ps_mask(x, _mm512_set1_ps(-87.3f), _CMP_LT_OQ);
  constexpr __mmask16 kAll = 0xFFFF;
  x = _mm512_mask_max_ps(x, kAll, x, _mm512_set1_ps(-87.3f));
  const __m512 scaled = _mm512_mul_ps(x, _mm512_set1_ps(1.44269504088896341f));
  const __m512 n = _mm512_mask_roundscale_ps(scaled, kAll, scaled, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  __m512 r = _mm512_fnmadd_ps(n, _mm512_set1_ps(0.693359375f), x);
  r = _mm512_fnmadd_ps(n, _mm512_set1_ps(-2.12194440e-4f), r);
  __m512 p = _mm512_set1_ps(1.9875691500e-4f);
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(1.3981999507e-3f));
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(8.3334519073e-3f));
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(4.1665795894e-2f));
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(1.6666665459e-1f));
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(5.0000001201e-1f));
  p = _mm512_fmadd_ps(p, _mm512_mul_ps(r, r), _mm512_add_ps(r, _mm512_set1_ps(1.0f)));
  const __m512i ni = _mm512_mask_cvtps_epi32(_mm512_setzero_si512(), kAll, n);
  const __m512i biased = _mm512_add_epi32(ni, _mm512_set1_epi32(127));
  const __m512i e = _mm512_mask_slli_epi32(biased, kAll, biased, 23);
  return _mm512_maskz_mov_ps(static_cast<__mmask16>(~tiny), _mm512_mul_ps(p, _mm512_castsi512_ps(e)));
}

__attribute__((target("avx512f"))) inline __m512 sigmoid16(__m512 g) {
  const __m512i sign = _mm512_set1_epi32(static_cast<int32_t>(0x80000000u));
  const __m512 e = exp16_nonpositive(_mm512_castsi512_ps(_mm512_or_si512(_mm512_castps_si512(g), sign)));
  const __m512 r = _mm512_div_ps(_mm512_set1_ps(1.0f), _mm512_add_ps(_mm512_set1_ps(1.0f), e));
  const __mmask16 negative = _mm512_test_epi32_mask(_mm512_castps_si512(g), sign);
  return _mm512_mask_mov_ps(r, negative, _mm512_mul_ps(e, r));
}

__attribute__((target("avx512f"))) inline __m512 silu16(__m512 x) { return _mm512_mul_ps(x, sigmoid16(x)); }

}  // namespace transcribe
#endif
