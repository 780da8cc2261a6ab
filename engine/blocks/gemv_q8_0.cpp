#include "engine/blocks/gemv_q8_0.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "engine/blocks/cpu_features.h"
#include "engine/blocks/few_row_products.h"
#include "engine/blocks/packed_matmul.h"

#if defined(__x86_64__) && defined(__GNUC__)
#include "engine/blocks/x86_intrinsics.h"
#define VELTO_GEMV_Q8_X86 1
#endif

namespace transcribe {

namespace {

#if VELTO_GEMV_Q8_X86

constexpr int64_t kBlock = 32;
// ggml's Q8_0 block: an F16 scale, then 32 signed bytes.
constexpr int64_t kBlockBytes = 2 + kBlock;
// Input rows whose sums one pass over a weight row keeps. Weight rows go one at a time, front to
// back: four rows read side by side took twice as long (four streams the prefetcher followed worse
// than one).
constexpr int kRowsPerPass = 4;
// How far ahead of the block being summed its weight row is fetched: the hardware prefetcher
// alone kept one thread at 13-15 GB/s on a row stream that a plain read takes at 20; this many
// bytes ahead it reads at 18.5.
constexpr int64_t kPrefetchBytes = 384;

#define VELTO_Q8_TARGET "avx2,fma,f16c,avx512f,avx512vl,avx512bw,avx512vnni"

// One input row rounded as ggml's AVX2 quantize_row_q8_0 rounds it: per block, the largest
// magnitude over 127 as the scale (kept at F16 precision, as the block stores it), each value
// times 127 over that magnitude, rounded to the nearest even.
__attribute__((target(VELTO_Q8_TARGET))) void quantize_row(const float* x, int64_t blocks, int8_t* q, float* d) {
  const __m256 sign = _mm256_set1_ps(-0.0f);
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  for (int64_t b = 0; b < blocks; ++b, x += kBlock) {
    __m256 v[4];
    for (int i = 0; i < 4; ++i) v[i] = _mm256_loadu_ps(x + 8 * i);
    __m256 m = _mm256_andnot_ps(sign, v[0]);
    for (int i = 1; i < 4; ++i) m = _mm256_max_ps(m, _mm256_andnot_ps(sign, v[i]));
    __m128 m4 = _mm_max_ps(_mm256_extractf128_ps(m, 1), _mm256_castps256_ps128(m));
    m4 = _mm_max_ps(m4, _mm_movehl_ps(m4, m4));
    m4 = _mm_max_ss(m4, _mm_movehdup_ps(m4));
    const float amax = _mm_cvtss_f32(m4);
    d[b] = _cvtsh_ss(_cvtss_sh(amax / 127.f, _MM_FROUND_TO_NEAREST_INT));
    const __m256 mul = _mm256_set1_ps(amax != 0.0f ? 127.f / amax : 0.0f);
    __m256i n[4];
    for (int i = 0; i < 4; ++i) {
      n[i] = _mm256_cvtps_epi32(_mm256_round_ps(_mm256_mul_ps(v[i], mul), _MM_FROUND_TO_NEAREST_INT));
    }
    const __m256i packed = _mm256_packs_epi16(_mm256_packs_epi32(n[0], n[1]), _mm256_packs_epi32(n[2], n[3]));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(q + b * kBlock), _mm256_permutevar8x32_epi32(packed, order));
  }
}

__attribute__((target(VELTO_Q8_TARGET))) inline float hsum8(__m256 v) {
  __m128 r = _mm_add_ps(_mm256_extractf128_ps(v, 1), _mm256_castps256_ps128(v));
  r = _mm_add_ps(r, _mm_movehl_ps(r, r));
  r = _mm_add_ss(r, _mm_movehdup_ps(r));
  return _mm_cvtss_f32(r);
}

// Block b of weight row `w` against block b of every input row: the scales' product times the
// block's byte sums (eight lanes of four bytes each), added into acc[j], as ggml's
// vec_dot_q8_0_q8_0 adds a block.
template <int NX>
__attribute__((target(VELTO_Q8_TARGET))) inline void q8_block(const char* w, int64_t b, const int8_t* const* xq,
                                                               const float* const* xd, __m256* acc) {
  const char* blk = w + b * kBlockBytes;
  uint16_t bits = 0;
  std::memcpy(&bits, blk, sizeof bits);
  const float dw = _cvtsh_ss(bits);
  const __m256i qw = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(blk + 2));
  const __m256i aw = _mm256_sign_epi8(qw, qw);
#pragma GCC unroll 4
  for (int j = 0; j < NX; ++j) {
    const __m256i xv = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(xq[j] + b * kBlock));
    const __m256i dot = _mm256_dpbusd_epi32(_mm256_setzero_si256(), aw, _mm256_sign_epi8(xv, qw));
    acc[j] = _mm256_fmadd_ps(_mm256_set1_ps(dw * xd[j][b]), _mm256_cvtepi32_ps(dot), acc[j]);
  }
}

// out[j] = the product of weight row `w` with input row j. Even and odd blocks go to two sets of
// lanes, added last: one chain of multiply-adds, each waiting for the one before, held a core at
// 20 GB/s on a row in cache, two at 31. Each input row's sums are the same for any NX.
template <int NX>
__attribute__((target(VELTO_Q8_TARGET))) void q8_tile(const char* w, int64_t blocks, const int8_t* const* xq,
                                                       const float* const* xd, float* out, int64_t stride) {
  __m256 even[NX], odd[NX];
#pragma GCC unroll 4
  for (int j = 0; j < NX; ++j) even[j] = odd[j] = _mm256_setzero_ps();
  int64_t b = 0;
  for (; b + 2 <= blocks; b += 2) {
    _mm_prefetch(w + b * kBlockBytes + kPrefetchBytes, _MM_HINT_T0);
    q8_block<NX>(w, b, xq, xd, even);
    q8_block<NX>(w, b + 1, xq, xd, odd);
  }
  if (b < blocks) q8_block<NX>(w, b, xq, xd, even);
  for (int j = 0; j < NX; ++j) out[j * stride] = hsum8(_mm256_add_ps(even[j], odd[j]));
}

__attribute__((target(VELTO_Q8_TARGET))) void q8_rows(const char* w, int64_t blocks, const int8_t* const* xq,
                                                       const float* const* xd, int nx, float* out, int64_t stride) {
  switch (nx) {
    case 1: q8_tile<1>(w, blocks, xq, xd, out, stride); break;
    case 2: q8_tile<2>(w, blocks, xq, xd, out, stride); break;
    case 3: q8_tile<3>(w, blocks, xq, xd, out, stride); break;
    default: q8_tile<4>(w, blocks, xq, xd, out, stride); break;
  }
}

void gemv_q8_0_op(ggml_tensor* dst, int /*ith*/, int nth, void* /*userdata*/) {
  const ggml_tensor* x = dst->src[1];
  const int64_t in = dst->src[0]->ne[0], rows = ggml_nrows(x), blocks = in / kBlock;
  thread_local std::vector<int8_t> qs;
  thread_local std::vector<float> ds;
  qs.resize(static_cast<size_t>(rows * in));
  ds.resize(static_cast<size_t>(rows * blocks));
  const int8_t* xq[kGemvQ8MaxRows];
  const float* xd[kGemvQ8MaxRows];
  for (int64_t r = 0; r < rows; ++r) {
    quantize_row(few_row_input(x, r), blocks, qs.data() + r * in, ds.data() + r * blocks);
    xq[r] = qs.data() + r * in;
    xd[r] = ds.data() + r * blocks;
  }
  few_row_products<kRowsPerPass>(dst, nth, [&](const char* w_row, int64_t r, int nx, float* y, int64_t stride) {
    q8_rows(w_row, blocks, xq + r, xd + r, nx, y, stride);
  });
}

#endif  // VELTO_GEMV_Q8_X86

}  // namespace

bool gemv_q8_0_supported() {
#if VELTO_GEMV_Q8_X86
  // AVX2, FMA and F16C as the packed product reads them (not every compiler's builtin knows F16C).
  return packed_matmul_supported() && cpu_avx512_vnni();
#else
  return false;
#endif
}

ggml_tensor* gemv_q8_0(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x, ggml_tensor* bias, ggml_tensor* residual) {
#if VELTO_GEMV_Q8_X86
  if (!gemv_q8_0_supported()) return nullptr;
  if (w->type != GGML_TYPE_Q8_0 || w->ne[2] != 1 || w->ne[3] != 1 || w->ne[0] % kBlock != 0 ||
      w->nb[1] != static_cast<size_t>(w->ne[0] / kBlock * kBlockBytes)) {
    return nullptr;
  }
  if (x->type != GGML_TYPE_F32 || x->ne[0] != w->ne[0] || x->nb[0] != sizeof(float) || ggml_nrows(x) > kGemvQ8MaxRows) {
    return nullptr;
  }
  return few_row_product_node(ctx, w, x, bias, residual, gemv_q8_0_op);
#else
  (void)ctx, (void)w, (void)x, (void)bias, (void)residual;
  return nullptr;
#endif
}

}  // namespace transcribe
