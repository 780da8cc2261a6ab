#include "engine/blocks/dequant_q5_k.h"

#include <cstring>

#include "engine/blocks/cpu_features.h"
#include "engine/blocks/packed_matmul.h"
#include "engine/blocks/q5_k_unpack.h"

namespace transcribe {

#if VELTO_Q5K_UNPACK_X86

namespace {

// Lane i of v in every lane.
__attribute__((target(VELTO_Q5K_UNPACK_TARGET))) inline __m512 lane(__m512 v, int i) {
  return _mm512_permutexvar_ps(_mm512_set1_epi32(i), v);
}

// scale · q − min for 16 weights q.
__attribute__((target(VELTO_Q5K_UNPACK_TARGET))) inline void widen16(__m128i q, __m512 scale, __m512 min, float* y) {
  _mm512_storeu_ps(y, _mm512_fmsub_ps(scale, _mm512_cvtepi32_ps(_mm512_cvtepu8_epi32(q)), min));
}

__attribute__((target(VELTO_Q5K_UNPACK_TARGET))) void dequant_q5_k_avx512(const uint8_t* super, float* y,
                                                                          int64_t supers) {
  for (int64_t s = 0; s < supers; ++s, super += q5k::kSuperBytes, y += q5k::kSuper) {
    uint16_t half[2];
    std::memcpy(half, super, sizeof half);
    // Lanes 0-7: d times block b's scale; lanes 8-15: dmin times its min.
    const __m512 factors = _mm512_mul_ps(
        _mm512_cvtepi32_ps(_mm512_cvtepu8_epi32(q5k::scales_mins(super + q5k::kScalesAt))),
        _mm512_mask_blend_ps(0xFF00, _mm512_set1_ps(_cvtsh_ss(half[0])), _mm512_set1_ps(_cvtsh_ss(half[1]))));
    const __m512i high = q5k::high_bits(super);
#pragma GCC unroll 4
    for (int j = 0; j < 4; ++j) {
      const __m512i w = q5k::weights(super, high, j);
      // 16 weights at a time, the first two quarters of block 2j, the last two of 2j + 1.
      const __m512 scale0 = lane(factors, 2 * j), min0 = lane(factors, 8 + 2 * j);
      const __m512 scale1 = lane(factors, 2 * j + 1), min1 = lane(factors, 9 + 2 * j);
      float* run = y + 64 * j;
      widen16(_mm512_castsi512_si128(w), scale0, min0, run);
      widen16(_mm512_extracti32x4_epi32(w, 1), scale0, min0, run + 16);
      widen16(_mm512_extracti32x4_epi32(w, 2), scale1, min1, run + 32);
      widen16(_mm512_extracti32x4_epi32(w, 3), scale1, min1, run + 48);
    }
  }
}

}  // namespace

bool dequant_q5_k_supported() {
  // AVX2, FMA and F16C as the packed product checks them (F16C for the scales).
  return packed_matmul_supported() && cpu_avx512_f_vl_bw();
}

void dequant_q5_k(const void* x, float* y, int64_t k) {
  dequant_q5_k_avx512(static_cast<const uint8_t*>(x), y, k / q5k::kSuper);
}

#else

bool dequant_q5_k_supported() { return false; }

void dequant_q5_k(const void*, float*, int64_t) {}

#endif  // VELTO_Q5K_UNPACK_X86

ggml_to_float_t q5_k_to_float() {
  return dequant_q5_k_supported() ? dequant_q5_k : ggml_get_type_traits(GGML_TYPE_Q5_K)->to_float;
}

}  // namespace transcribe
