#include "engine/blocks/gemv_q5_k.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "engine/blocks/few_row_products.h"
#include "engine/blocks/gemv_q8_0.h"
#include "engine/blocks/packed_matmul.h"
#include "engine/blocks/q5_k_unpack.h"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define VELTO_GEMV_Q5K_X86 1
#endif

namespace transcribe {

namespace {

#if VELTO_GEMV_Q5K_X86

using q5k::kScalesAt;
using q5k::kSubs;
using q5k::kSuper;
using q5k::kSuperBytes;

// Input rows whose sums one pass over a weight row keeps (as for Q8_0: one weight stream at a
// time).
constexpr int kRowsPerPass = 4;
// Weight bytes fetched ahead of the super-block being summed.
constexpr int64_t kPrefetchBytes = 384;

#define VELTO_Q5K_TARGET "avx2,fma,f16c,avx512f,avx512vl,avx512bw,avx512vnni"

// An input row as ggml's Q8_K rounds it, per super-block: the value of largest magnitude (the
// first of them) gives the scale −127 / that value; each value times it, rounded to the nearest
// even and held at 127; d the scale's inverse. `sums` gets each block of 32's byte sum, which the
// mins multiply.
__attribute__((target(VELTO_Q5K_TARGET))) void quantize_row_q8k(const float* x, int64_t supers, int8_t* q, float* d,
                                                                int32_t* sums) {
  const __m256 sign = _mm256_set1_ps(-0.0f);
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  for (int64_t s = 0; s < supers; ++s, x += kSuper, q += kSuper) {
    __m256 m = _mm256_setzero_ps();
    for (int64_t i = 0; i < kSuper; i += 8) m = _mm256_max_ps(m, _mm256_andnot_ps(sign, _mm256_loadu_ps(x + i)));
    __m128 m4 = _mm_max_ps(_mm256_extractf128_ps(m, 1), _mm256_castps256_ps128(m));
    m4 = _mm_max_ps(m4, _mm_movehl_ps(m4, m4));
    m4 = _mm_max_ss(m4, _mm_movehdup_ps(m4));
    const float amax = _mm_cvtss_f32(m4);
    if (amax == 0.0f) {
      d[s] = 0.0f;
      std::memset(q, 0, kSuper);
      std::fill(sums + s * kSubs, sums + (s + 1) * kSubs, 0);
      continue;
    }
    float max = 0.0f;
    for (int64_t i = 0; i < kSuper; ++i) {
      if (std::fabs(x[i]) == amax) {
        max = x[i];
        break;
      }
    }
    const float iscale = -127.f / max;
    const __m256 mul = _mm256_set1_ps(iscale);
    const __m256i top = _mm256_set1_epi32(127);
    for (int64_t i = 0; i < kSuper; i += 32) {
      __m256i n[4];
      for (int k = 0; k < 4; ++k) {
        n[k] = _mm256_min_epi32(_mm256_cvtps_epi32(_mm256_mul_ps(_mm256_loadu_ps(x + i + 8 * k), mul)), top);
      }
      const __m256i packed = _mm256_packs_epi16(_mm256_packs_epi32(n[0], n[1]), _mm256_packs_epi32(n[2], n[3]));
      const __m256i bytes = _mm256_permutevar8x32_epi32(packed, order);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(q + i), bytes);
      // The byte sum through the VNNI product with ones.
      const __m256i ones = _mm256_set1_epi8(1);
      const __m256i lanes = _mm256_dpbusd_epi32(_mm256_setzero_si256(), ones, bytes);
      __m128i h = _mm_add_epi32(_mm256_extracti128_si256(lanes, 1), _mm256_castsi256_si128(lanes));
      h = _mm_add_epi32(h, _mm_shuffle_epi32(h, 0x4E));
      h = _mm_add_epi32(h, _mm_shuffle_epi32(h, 0xB1));
      sums[s * kSubs + i / 32] = _mm_cvtsi128_si32(h);
    }
    d[s] = 1 / iscale;
  }
}

__attribute__((target(VELTO_Q5K_TARGET))) inline float hsum8(__m256 v) {
  __m128 r = _mm_add_ps(_mm256_extractf128_ps(v, 1), _mm256_castps256_ps128(v));
  r = _mm_add_ps(r, _mm_movehl_ps(r, r));
  r = _mm_add_ss(r, _mm_movehdup_ps(r));
  return _mm_cvtss_f32(r);
}

// out[j] = the product of weight row `w` (`supers` super-blocks) with input row j: per
// super-block, d · (the integer sum of scale × weight × byte) − dmin · (the integer sum of
// min × the block's byte sum), both times the input's d. A 512-bit register holds the 64 weights
// of one byte run of low nibbles: the low nibbles in its first half, the high ones in its second,
// which is the order of the input's bytes; the two halves' blocks take their own scales.
template <int NX>
__attribute__((target(VELTO_Q5K_TARGET))) void q5k_tile(const uint8_t* w, int64_t supers, const int8_t* const* xq,
                                                        const float* const* xd, const int32_t* const* xs, float* out,
                                                        int64_t stride) {
  __m512 acc[NX];
  __m256 mins_acc[NX];
#pragma GCC unroll 4
  for (int r = 0; r < NX; ++r) acc[r] = _mm512_setzero_ps(), mins_acc[r] = _mm256_setzero_ps();
  for (int64_t s = 0; s < supers; ++s) {
    const uint8_t* blk = w + s * kSuperBytes;
    _mm_prefetch(reinterpret_cast<const char*>(blk) + kPrefetchBytes, _MM_HINT_T0);
    _mm_prefetch(reinterpret_cast<const char*>(blk) + kPrefetchBytes + 64, _MM_HINT_T0);
    _mm_prefetch(reinterpret_cast<const char*>(blk) + kPrefetchBytes + 128, _MM_HINT_T0);
    uint16_t half[2];
    std::memcpy(half, blk, sizeof half);
    const float d = _cvtsh_ss(half[0]), dmin = _cvtsh_ss(half[1]);
    const __m128i scales_mins = q5k::scales_mins(blk + kScalesAt);
    // Scale 2j in lanes 0-7 and 2j + 1 in lanes 8-15 of group j's register.
    const __m512i scale16 = _mm512_cvtepu8_epi32(scales_mins);
    const __m512i high = q5k::high_bits(blk);
    __m512i isum[NX];
#pragma GCC unroll 4
    for (int r = 0; r < NX; ++r) isum[r] = _mm512_setzero_si512();
#pragma GCC unroll 4
    for (int j = 0; j < 4; ++j) {
      const __m512i five = q5k::weights(blk, high, j);
      const __m512i scale = _mm512_permutexvar_epi32(
          _mm512_setr_epi32(2 * j, 2 * j, 2 * j, 2 * j, 2 * j, 2 * j, 2 * j, 2 * j, 2 * j + 1, 2 * j + 1, 2 * j + 1,
                            2 * j + 1, 2 * j + 1, 2 * j + 1, 2 * j + 1, 2 * j + 1),
          scale16);
#pragma GCC unroll 4
      for (int r = 0; r < NX; ++r) {
        const __m512i dot =
            _mm512_dpbusd_epi32(_mm512_setzero_si512(), five, _mm512_loadu_si512(xq[r] + s * kSuper + 64 * j));
        // A lane's sum fits 16 bits (at most 4 · 31 · 127) and a scale's upper half is zero, so
        // the 16-bit VNNI product scales it in one instruction (a 32-bit multiply took two).
        isum[r] = _mm512_dpwssd_epi32(isum[r], dot, scale);
      }
    }
    const __m256i min8 = _mm256_cvtepu8_epi32(_mm_unpackhi_epi64(scales_mins, scales_mins));
#pragma GCC unroll 4
    for (int r = 0; r < NX; ++r) {
      const float dx = xd[r][s];
      acc[r] = _mm512_fmadd_ps(_mm512_set1_ps(d * dx), _mm512_cvtepi32_ps(isum[r]), acc[r]);
      const __m256i m =
          _mm256_mullo_epi32(min8, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(xs[r] + s * kSubs)));
      mins_acc[r] = _mm256_fmadd_ps(_mm256_set1_ps(dmin * dx), _mm256_cvtepi32_ps(m), mins_acc[r]);
    }
  }
  for (int r = 0; r < NX; ++r) out[r * stride] = _mm512_reduce_add_ps(acc[r]) - hsum8(mins_acc[r]);
}

__attribute__((target(VELTO_Q5K_TARGET))) void q5k_rows(const uint8_t* w, int64_t supers, const int8_t* const* xq,
                                                        const float* const* xd, const int32_t* const* xs, int nx,
                                                        float* out, int64_t stride) {
  switch (nx) {
    case 1: q5k_tile<1>(w, supers, xq, xd, xs, out, stride); break;
    case 2: q5k_tile<2>(w, supers, xq, xd, xs, out, stride); break;
    case 3: q5k_tile<3>(w, supers, xq, xd, xs, out, stride); break;
    default: q5k_tile<4>(w, supers, xq, xd, xs, out, stride); break;
  }
}

void gemv_q5_k_op(ggml_tensor* dst, int /*ith*/, int nth, void* /*userdata*/) {
  const ggml_tensor* x = dst->src[1];
  const int64_t in = dst->src[0]->ne[0], rows = ggml_nrows(x), supers = in / kSuper;
  thread_local std::vector<int8_t> qs;
  thread_local std::vector<float> ds;
  thread_local std::vector<int32_t> bs;
  qs.resize(static_cast<size_t>(rows * in));
  ds.resize(static_cast<size_t>(rows * supers));
  bs.resize(static_cast<size_t>(rows * supers * kSubs));
  const int8_t* xq[kGemvQ5kMaxRows];
  const float* xd[kGemvQ5kMaxRows];
  const int32_t* xs[kGemvQ5kMaxRows];
  for (int64_t r = 0; r < rows; ++r) {
    xq[r] = qs.data() + r * in;
    xd[r] = ds.data() + r * supers;
    xs[r] = bs.data() + r * supers * kSubs;
    quantize_row_q8k(few_row_input(x, r), supers, qs.data() + r * in, ds.data() + r * supers,
                     bs.data() + r * supers * kSubs);
  }
  few_row_products<kRowsPerPass>(dst, nth, [&](const char* w_row, int64_t r, int nx, float* y, int64_t stride) {
    q5k_rows(reinterpret_cast<const uint8_t*>(w_row), supers, xq + r, xd + r, xs + r, nx, y, stride);
  });
}

#endif  // VELTO_GEMV_Q5K_X86

}  // namespace

ggml_tensor* gemv_q5_k(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x, ggml_tensor* bias, ggml_tensor* residual) {
#if VELTO_GEMV_Q5K_X86
  if (!gemv_q8_0_supported()) return nullptr;
  if (w->type != GGML_TYPE_Q5_K || w->ne[2] != 1 || w->ne[3] != 1 || w->ne[0] % kSuper != 0 ||
      w->nb[1] != static_cast<size_t>(w->ne[0] / kSuper * kSuperBytes)) {
    return nullptr;
  }
  if (x->type != GGML_TYPE_F32 || x->ne[0] != w->ne[0] || x->nb[0] != sizeof(float) ||
      ggml_nrows(x) > kGemvQ5kMaxRows) {
    return nullptr;
  }
  return few_row_product_node(ctx, w, x, bias, residual, gemv_q5_k_op);
#else
  (void)ctx, (void)w, (void)x, (void)bias, (void)residual;
  return nullptr;
#endif
}

}  // namespace transcribe
