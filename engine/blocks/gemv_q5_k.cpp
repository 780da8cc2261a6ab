#include "engine/blocks/gemv_q5_k.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "engine/blocks/cpu_features.h"
#include "engine/blocks/few_row_products.h"
#include "engine/blocks/gemv_q8_0.h"
#include "engine/blocks/packed_matmul.h"
#include "engine/blocks/q5_k_unpack.h"

#if defined(__x86_64__) && defined(__GNUC__)
#include "engine/blocks/x86_intrinsics.h"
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
// time). Each pass unpacks the row's blocks again, but past five rows the sums no longer all fit
// the registers: a speculative check's nine rows took 35-41 ns a super-block (in cache) in
// passes of five and four, 40-46 in four, four and one, and 44-51 in one pass.
constexpr int kRowsPerPass = 5;
// Weight bytes fetched ahead of the super-block being summed: about six super-blocks. Two ahead,
// the reads came in too late on one thread (0.72 of a read of the same bytes where this takes
// 0.84, best of fifteen, a granite row of 2048).
constexpr int64_t kPrefetchBytes = 1024;
// And into L2, forty super-blocks ahead, two at a time: on one thread the stream from memory is
// otherwise only as deep as the hardware's prefetcher keeps it. A granite step on one thread took
// 141 ms against 176 (steps taken in turn with and without, in one run); on eight threads, bound
// by the memory, 296 against 307 in a slow stretch of the host. (In the Q8_0 row product the same
// fetch made a canary-qwen step no quicker: 175 against 170 ms.)
constexpr int64_t kFarPrefetchBytes = 40 * kSuperBytes;
constexpr int64_t kFarPrefetchSpan = 2 * kSuperBytes;  // six lines: the next pair fetches the seventh

#define VELTO_Q5K_TARGET "avx2,fma,f16c,avx512f,avx512vl,avx512bw,avx512vnni,gfni,avx512vbmi"

// Where block b's 32 bytes of a rounded input row go in its super-block: a 64-byte load of the
// weights holds the low nibbles of two byte runs (blocks 0 and 2, or 4 and 6) and their high
// nibbles the blocks between (1 and 3, 5 and 7), so the input's blocks take that order and each
// of the kernel's registers of weights meets its input bytes in one load.
constexpr int64_t q8k_block_at(int64_t b) { return 32 * ((b & 4) | ((b & 1) << 1) | ((b >> 1) & 1)); }

// An input row as ggml's Q8_K rounds it, per super-block: the value of largest magnitude (the
// first of them) gives the scale −127 / that value; each value times it, rounded to the nearest
// even and held at 127; d the scale's inverse. The blocks of 32 are stored in q8k_block_at's
// order; `sums` gets each block's byte sum (at most 32 · 127, so 16 bits), in the blocks' own
// order, which the mins multiply.
__attribute__((target(VELTO_Q5K_TARGET))) void quantize_row_q8k(const float* x, int64_t supers, int8_t* q, float* d,
                                                                int16_t* sums) {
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
      std::fill(sums + s * kSubs, sums + (s + 1) * kSubs, int16_t{0});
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
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(q + q8k_block_at(i / 32)), bytes);
      // The byte sum through the VNNI product with ones.
      const __m256i ones = _mm256_set1_epi8(1);
      const __m256i lanes = _mm256_dpbusd_epi32(_mm256_setzero_si256(), ones, bytes);
      __m128i h = _mm_add_epi32(_mm256_extracti128_si256(lanes, 1), _mm256_castsi256_si128(lanes));
      h = _mm_add_epi32(h, _mm_shuffle_epi32(h, 0x4E));
      h = _mm_add_epi32(h, _mm_shuffle_epi32(h, 0xB1));
      sums[s * kSubs + i / 32] = static_cast<int16_t>(_mm_cvtsi128_si32(h));
    }
    d[s] = 1 / iscale;
  }
}

// Selects fifth bit `a` of each byte into bit 4 in the first half of a register and bit `b` in
// the second (an affine map over GF(2) per 64-bit lane: output bit 4 is the parity of the input
// and the matrix's byte 3).
__attribute__((target(VELTO_Q5K_TARGET))) inline __m512i fifth_bit_select(int a, int b) {
  const auto pick = [](int bit) { return static_cast<long long>((1ull << bit) << 24); };
  return _mm512_setr_epi64(pick(a), pick(a), pick(a), pick(a), pick(b), pick(b), pick(b), pick(b));
}

// The vpermb indices that put each block's scale under its packed sums. Packing the sums of blocks
// (a, a + 2) with those of (a + 1, a + 3) leaves in 32-bit lane j of 128-bit lane k two sums of
// block a + (k ≥ 2 ? 2 : 0) + (j ≥ 2 ? 1 : 0); its scale goes to the low byte of both 16-bit
// halves (the odd bytes stay zero).
__attribute__((target(VELTO_Q5K_TARGET))) inline __m512i pair_scale_index(int first) {
  alignas(64) uint8_t at[64];
  for (int p = 0; p < 64; ++p) {
    const int lane = p / 16, j = (p / 4) % 4;
    at[p] = static_cast<uint8_t>(first + (lane < 2 ? 0 : 2) + (j < 2 ? 0 : 1));
  }
  return _mm512_load_si512(at);
}

// out[j] = the product of weight row `w` (`supers` super-blocks) with input row j: per
// super-block, d · (the integer sum of scale × weight × byte) − dmin · (the integer sum of
// min × the block's byte sum), both times the input's d. One 64-byte load of low nibbles gives
// two registers of 64 weights, each topped by its fifth bits in one affine bit select; a pair of
// blocks' VNNI sums fit 16 bits (at most 4 · 31 · 127), so two registers' sums pack into one and
// a single 16-bit multiply-add scales them.
template <int NX>
__attribute__((target(VELTO_Q5K_TARGET))) void q5k_tile(const uint8_t* w, int64_t supers, const int8_t* const* xq,
                                                        const float* const* xd, const int16_t* const* xs, float* out,
                                                        int64_t stride) {
  __m512 acc[NX];
  __m128 mins_acc[NX];
#pragma GCC unroll 8
  for (int r = 0; r < NX; ++r) acc[r] = _mm512_setzero_ps(), mins_acc[r] = _mm_setzero_ps();
  const __m512i f02 = fifth_bit_select(0, 2), f13 = fifth_bit_select(1, 3);
  const __m512i f46 = fifth_bit_select(4, 6), f57 = fifth_bit_select(5, 7);
  const __m512i nibble = _mm512_set1_epi8(0x0F);
  const __m512i first_pair = pair_scale_index(0), second_pair = pair_scale_index(4);
  constexpr uint64_t kEvenBytes = 0x5555555555555555ull;
  // (a & c) | b: a's low nibbles under b's fifth bit.
  constexpr int kNibbleOrBit = 0xEC;
  for (int64_t s = 0; s < supers; ++s) {
    const uint8_t* blk = w + s * kSuperBytes;
    _mm_prefetch(reinterpret_cast<const char*>(blk) + kPrefetchBytes, _MM_HINT_T0);
    _mm_prefetch(reinterpret_cast<const char*>(blk) + kPrefetchBytes + 64, _MM_HINT_T0);
    _mm_prefetch(reinterpret_cast<const char*>(blk) + kPrefetchBytes + 128, _MM_HINT_T0);
    if ((s & 1) == 0) {
#pragma GCC unroll 6
      for (int64_t at = 0; at < kFarPrefetchSpan; at += 64) {
        _mm_prefetch(reinterpret_cast<const char*>(blk) + kFarPrefetchBytes + at, _MM_HINT_T1);
      }
    }
    uint32_t halves;
    std::memcpy(&halves, blk, sizeof halves);
    const __m128 d_dmin = _mm_cvtph_ps(_mm_cvtsi32_si128(static_cast<int>(halves)));
    const __m128i scales_mins = q5k::scales_mins(blk + kScalesAt);
    const __m512i high = q5k::high_bits(blk);
    const __m512i runs01 = _mm512_loadu_si512(blk + q5k::kLowAt), runs23 = _mm512_loadu_si512(blk + q5k::kLowAt + 64);
    const __m512i w02 =
        _mm512_ternarylogic_epi32(runs01, _mm512_gf2p8affine_epi64_epi8(high, f02, 0), nibble, kNibbleOrBit);
    const __m512i w13 = _mm512_ternarylogic_epi32(_mm512_srli_epi16(runs01, 4),
                                                  _mm512_gf2p8affine_epi64_epi8(high, f13, 0), nibble, kNibbleOrBit);
    const __m512i w46 =
        _mm512_ternarylogic_epi32(runs23, _mm512_gf2p8affine_epi64_epi8(high, f46, 0), nibble, kNibbleOrBit);
    const __m512i w57 = _mm512_ternarylogic_epi32(_mm512_srli_epi16(runs23, 4),
                                                  _mm512_gf2p8affine_epi64_epi8(high, f57, 0), nibble, kNibbleOrBit);
    const __m512i scales = _mm512_zextsi128_si512(scales_mins);
    const __m512i scale03 = _mm512_maskz_permutexvar_epi8(kEvenBytes, first_pair, scales);
    const __m512i scale47 = _mm512_maskz_permutexvar_epi8(kEvenBytes, second_pair, scales);
    const __m128i min16 = _mm_cvtepu8_epi16(_mm_srli_si128(scales_mins, 8));
#pragma GCC unroll 8
    for (int r = 0; r < NX; ++r) {
      const int8_t* x = xq[r] + s * kSuper;
      const __m512i zero = _mm512_setzero_si512();
      const __m512i sums03 = _mm512_packs_epi32(_mm512_dpbusd_epi32(zero, w02, _mm512_loadu_si512(x)),
                                                _mm512_dpbusd_epi32(zero, w13, _mm512_loadu_si512(x + 64)));
      const __m512i sums47 = _mm512_packs_epi32(_mm512_dpbusd_epi32(zero, w46, _mm512_loadu_si512(x + 128)),
                                                _mm512_dpbusd_epi32(zero, w57, _mm512_loadu_si512(x + 192)));
      const __m512i isum = _mm512_dpwssd_epi32(_mm512_madd_epi16(sums03, scale03), sums47, scale47);
      const __m128 f = _mm_mul_ps(d_dmin, _mm_set1_ps(xd[r][s]));
      acc[r] = _mm512_fmadd_ps(_mm512_broadcastss_ps(f), _mm512_cvtepi32_ps(isum), acc[r]);
      const __m128i m = _mm_madd_epi16(min16, _mm_loadu_si128(reinterpret_cast<const __m128i*>(xs[r] + s * kSubs)));
      mins_acc[r] = _mm_fmadd_ps(_mm_shuffle_ps(f, f, 0x55), _mm_cvtepi32_ps(m), mins_acc[r]);
    }
  }
  for (int r = 0; r < NX; ++r) {
    __m128 v = _mm_add_ps(mins_acc[r], _mm_movehl_ps(mins_acc[r], mins_acc[r]));
    v = _mm_add_ss(v, _mm_movehdup_ps(v));
    out[r * stride] = _mm512_reduce_add_ps(acc[r]) - _mm_cvtss_f32(v);
  }
}

__attribute__((target(VELTO_Q5K_TARGET))) void q5k_rows(const uint8_t* w, int64_t supers, const int8_t* const* xq,
                                                        const float* const* xd, const int16_t* const* xs, int nx,
                                                        float* out, int64_t stride) {
  switch (nx) {
    case 1: q5k_tile<1>(w, supers, xq, xd, xs, out, stride); break;
    case 2: q5k_tile<2>(w, supers, xq, xd, xs, out, stride); break;
    case 3: q5k_tile<3>(w, supers, xq, xd, xs, out, stride); break;
    case 4: q5k_tile<4>(w, supers, xq, xd, xs, out, stride); break;
    default: q5k_tile<5>(w, supers, xq, xd, xs, out, stride); break;
  }
}

void gemv_q5_k_op(ggml_tensor* dst, int /*ith*/, int nth, void* /*userdata*/) {
  const ggml_tensor* x = dst->src[1];
  const int64_t in = dst->src[0]->ne[0], rows = ggml_nrows(x), supers = in / kSuper;
  thread_local std::vector<int8_t> qs;
  thread_local std::vector<float> ds;
  thread_local std::vector<int16_t> bs;
  qs.resize(static_cast<size_t>(rows * in));
  ds.resize(static_cast<size_t>(rows * supers));
  bs.resize(static_cast<size_t>(rows * supers * kSubs));
  const int8_t* xq[kGemvQ5kMaxRows];
  const float* xd[kGemvQ5kMaxRows];
  const int16_t* xs[kGemvQ5kMaxRows];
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

bool gemv_q5_k_supported() {
#if VELTO_GEMV_Q5K_X86
  return packed_matmul_supported() && cpu_avx512_vnni_gfni_vbmi();
#else
  return false;
#endif
}

ggml_tensor* gemv_q5_k(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x, ggml_tensor* bias, ggml_tensor* residual) {
#if VELTO_GEMV_Q5K_X86
  if (!gemv_q5_k_supported()) return nullptr;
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
