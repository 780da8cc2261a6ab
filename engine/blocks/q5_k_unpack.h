#pragma once
// ggml's Q5_K super-block as AVX-512 reads it, for the kernels that take Q5_K weights without
// ggml's routines (the few-row product and the packed product's dequantization): 256 weights in
// 176 bytes, F16 d and dmin, 12 bytes of packed 6-bit scales and mins, 32 bytes of fifth bits
// and 128 of low nibbles. Weight i of a block of 32 is d · scale · q − dmin · min.

#include <cstdint>

#if defined(__x86_64__) && defined(__GNUC__)
#include "engine/blocks/x86_intrinsics.h"
#define VELTO_Q5K_UNPACK_X86 1
// The instructions the unpacking takes; a kernel that inlines it names at least these.
#define VELTO_Q5K_UNPACK_TARGET "avx2,fma,f16c,avx512f,avx512vl,avx512bw"
#endif

namespace transcribe::q5k {

inline constexpr int64_t kSuper = 256;  // weights per super-block
inline constexpr int kSubs = 8;         // blocks of 32 in a super-block, each with a scale and a min
inline constexpr int64_t kSuperBytes = 2 + 2 + 12 + 32 + 128;
inline constexpr int64_t kScalesAt = 4, kHighAt = 16, kLowAt = 48;

#if VELTO_Q5K_UNPACK_X86

// The eight 6-bit scales (bytes 0-7) and the eight mins (bytes 8-15) of a super-block, unpacked
// as ggml unpacks them, from the 16 bytes at `packed` (the 12 packed ones and 4 of the high bits).
__attribute__((target(VELTO_Q5K_UNPACK_TARGET))) inline __m128i scales_mins(const uint8_t* packed) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(packed));
  // Scales 0-3 and mins 0-3 are the low six bits of bytes 0-3 and 4-7; scales 4-7 the low
  // nibbles of bytes 8-11 and mins 4-7 their high nibbles, each under the top two bits of the
  // byte four places back (bytes 0-3 for the scales, 4-7 for the mins).
  const __m128i low = _mm_shuffle_epi8(v, _mm_setr_epi8(0, 1, 2, 3, 8, 9, 10, 11, 4, 5, 6, 7, 8, 9, 10, 11));
  const __m128i top = _mm_shuffle_epi8(v, _mm_setr_epi8(-1, -1, -1, -1, 0, 1, 2, 3, -1, -1, -1, -1, 4, 5, 6, 7));
  const __m128i nibbles = _mm_mask_blend_epi8(0xF000, low, _mm_srli_epi16(low, 4));
  const __m128i kept =
      _mm_and_si128(nibbles, _mm_setr_epi8(63, 63, 63, 63, 15, 15, 15, 15, 63, 63, 63, 63, 15, 15, 15, 15));
  return _mm_or_si128(kept, _mm_and_si128(_mm_srli_epi16(top, 2), _mm_set1_epi8(0x30)));
}

// The super-block's 32 bytes of fifth bits in both halves of a register, as weights() takes them.
__attribute__((target(VELTO_Q5K_UNPACK_TARGET))) inline __m512i high_bits(const uint8_t* super) {
  return _mm512_broadcast_i64x4(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(super + kHighAt)));
}

// The 64 weights (0-31) of byte run j (0-3) of the super-block at `super`, in ggml's order: the
// run's low nibbles (its block 2j) in the first half, its high nibbles (block 2j + 1) in the
// second, each topped by its bit of `high` (bit 2j for the first half, 2j + 1 for the second).
__attribute__((target(VELTO_Q5K_UNPACK_TARGET))) inline __m512i weights(const uint8_t* super, __m512i high, int j) {
  const __m512i nib =
      _mm512_broadcast_i64x4(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(super + kLowAt + 32 * j)));
  // The first half's bytes stay, the second half's move down a nibble.
  const __m512i four =
      _mm512_and_si512(_mm512_srlv_epi64(nib, _mm512_setr_epi64(0, 0, 0, 0, 4, 4, 4, 4)), _mm512_set1_epi8(0x0F));
  const __m512i bits = _mm512_inserti64x4(_mm512_set1_epi8(static_cast<char>(1 << (2 * j))),
                                          _mm256_set1_epi8(static_cast<char>(2 << (2 * j))), 1);
  return _mm512_mask_add_epi8(four, _mm512_test_epi8_mask(high, bits), four, _mm512_set1_epi8(16));
}

#endif  // VELTO_Q5K_UNPACK_X86

}  // namespace transcribe::q5k
