#include "engine/blocks/gemv_f16.h"

#include <algorithm>
#include <vector>

#include "engine/blocks/avx2_dot.h"
#include "engine/blocks/avx2_reduce.h"
#include "engine/blocks/op_chunks.h"
#include "engine/blocks/packed_matmul.h"

#if defined(__x86_64__) && defined(__GNUC__)
#include "engine/blocks/x86_intrinsics.h"
#define VELTO_GEMV_X86 1
#endif

namespace transcribe {

namespace {

#if VELTO_GEMV_X86

// Weight rows widened together for several input rows: the product of a few rows would
// otherwise widen every weight value once per row and load two operands per multiply-add.
constexpr int kGemvTileW = 4;  // weight rows per block
constexpr int kGemvTileX = 2;  // input rows per pass over a block

// The sums of NW widened weight rows (`ldw` floats apart) with NX input rows, eight lanes per
// pair; out[i][j] = sum_k wb[i][k] · x[j][k].
template <int NW, int NX>
__attribute__((target("avx2,fma,f16c"))) inline void gemv_tile(const float* wb, int64_t ldw, const float* const* x,
                                                                int64_t in, float (*out)[kGemvTileX]) {
  // Unrolled whole so the accumulators stay in registers (GCC may keep a rolled loop's array of
  // vectors on the stack).
  __m256 acc[NW][NX];
#pragma GCC unroll 8
  for (int i = 0; i < NW; ++i) {
#pragma GCC unroll 8
    for (int j = 0; j < NX; ++j) acc[i][j] = _mm256_setzero_ps();
  }
  int64_t k = 0;
  for (; k + 8 <= in; k += 8) {
    __m256 xv[NX];
#pragma GCC unroll 8
    for (int j = 0; j < NX; ++j) xv[j] = _mm256_loadu_ps(x[j] + k);
#pragma GCC unroll 8
    for (int i = 0; i < NW; ++i) {
      const __m256 wv = _mm256_loadu_ps(wb + i * ldw + k);
#pragma GCC unroll 8
      for (int j = 0; j < NX; ++j) acc[i][j] = _mm256_fmadd_ps(wv, xv[j], acc[i][j]);
    }
  }
  for (int i = 0; i < NW; ++i) {
    for (int j = 0; j < NX; ++j) {
      float sum = hsum8(acc[i][j]);
      for (int64_t t = k; t < in; ++t) sum += wb[i * ldw + t] * x[j][t];
      out[i][j] = sum;
    }
  }
}

// One block of NW weight rows against every input row, in pairs.
template <int NW>
__attribute__((target("avx2,fma,f16c"))) void gemv_block(const float* wb, int64_t ldw, const float* const* xr,
                                                          int64_t rows, int64_t in, int64_t o, int64_t out,
                                                          const float* bias, const float* residual, float* c) {
  float sums[kGemvTileW][kGemvTileX];
  for (int64_t r = 0; r < rows; r += kGemvTileX) {
    const int nx = static_cast<int>(std::min<int64_t>(kGemvTileX, rows - r));
    if (nx == kGemvTileX) {
      gemv_tile<NW, kGemvTileX>(wb, ldw, xr + r, in, sums);
    } else {
      gemv_tile<NW, 1>(wb, ldw, xr + r, in, sums);
    }
    for (int i = 0; i < NW; ++i) {
      for (int j = 0; j < nx; ++j) {
        const int64_t at = (r + j) * out + o + i;
        const float y = bias != nullptr ? sums[i][j] + bias[o + i] : sums[i][j];
        c[at] = residual != nullptr ? y + residual[at] : y;
      }
    }
  }
}

// Outputs [o_begin, o_end) of a few-row product, in blocks of weight rows widened into a buffer
// once (row after row, so the prefetcher follows one stream at a time).
__attribute__((target("avx2,fma,f16c"))) void gemv_tiled(const ggml_tensor* w, const float* const* xr, int64_t rows,
                                                          const float* bias, const float* residual, float* c,
                                                          int64_t o_begin, int64_t o_end) {
  const int64_t in = w->ne[0], out = w->ne[1];
  thread_local std::vector<float> wide;
  wide.resize(static_cast<size_t>(kGemvTileW * in));
  for (int64_t o = o_begin; o < o_end; o += kGemvTileW) {
    const int nw = static_cast<int>(std::min<int64_t>(kGemvTileW, o_end - o));
    for (int i = 0; i < nw; ++i) {
      const auto* src = reinterpret_cast<const uint16_t*>(static_cast<const char*>(w->data) + (o + i) * w->nb[1]);
      float* dst = wide.data() + i * in;
      int64_t k = 0;
      for (; k + 8 <= in; k += 8) _mm256_storeu_ps(dst + k, avx2_load8(src + k));
      for (; k < in; ++k) dst[k] = _cvtsh_ss(src[k]);
    }
    if (nw == kGemvTileW) {
      gemv_block<kGemvTileW>(wide.data(), in, xr, rows, in, o, out, bias, residual, c);
    } else {
      for (int i = 0; i < nw; ++i) gemv_block<1>(wide.data() + i * in, in, xr, rows, in, o + i, out, bias, residual, c);
    }
  }
}

void gemv_custom_op(ggml_tensor* dst, int /*ith*/, int nth, void* /*userdata*/) {
  const ggml_tensor* w = dst->src[0];
  const ggml_tensor* x = dst->src[1];
  const float* bias = dst->src[2] != nullptr ? static_cast<const float*>(dst->src[2]->data) : nullptr;
  const float* residual = dst->src[3] != nullptr ? static_cast<const float*>(dst->src[3]->data) : nullptr;
  const int64_t in = w->ne[0], out = w->ne[1], rows = ggml_nrows(x);
  float* c = static_cast<float*>(dst->data);
  const float* xr[kGemvMaxRows];
  for (int64_t r = 0; r < rows; ++r) {
    const int64_t i1 = r % x->ne[1], i2 = (r / x->ne[1]) % x->ne[2], i3 = r / (x->ne[1] * x->ne[2]);
    xr[r] = reinterpret_cast<const float*>(static_cast<const char*>(x->data) + i1 * x->nb[1] + i2 * x->nb[2] +
                                           i3 * x->nb[3]);
  }
  // Whole tiles of weight rows, of about 16 KiB at the least per chunk.
  const int64_t per_chunk =
      op_chunk_items(out, nth, kGemvTileW, std::max<int64_t>(1, 16384 / static_cast<int64_t>(w->nb[1])));
  OpChunks chunks(dst, nth, (out + per_chunk - 1) / per_chunk);
  for (int64_t chunk = 0; chunks.next(&chunk);) {
    const int64_t o_begin = chunk * per_chunk, o_end = std::min(out, o_begin + per_chunk);
    if (rows >= kGemvTiledRows) {
      gemv_tiled(w, xr, rows, bias, residual, c, o_begin, o_end);
      continue;
    }
    for (int64_t o = o_begin; o < o_end; ++o) {
      const auto* wr = reinterpret_cast<const uint16_t*>(static_cast<const char*>(w->data) + o * w->nb[1]);
      // The weight row stays in L1 while every input row passes it.
      for (int64_t r = 0; r < rows; ++r) {
        const float sum = bias != nullptr ? avx2_dot(wr, xr[r], in) + bias[o] : avx2_dot(wr, xr[r], in);
        c[r * out + o] = residual != nullptr ? sum + residual[r * out + o] : sum;
      }
    }
  }
}

#endif  // VELTO_GEMV_X86

}  // namespace

// Measured with the linear benchmark: the AVX-512 tile wins from 14 rows on, gemv_f16 up to 8.
constexpr int64_t kGemvRowsBeforeWideTile = 11;

int64_t gemv_preferred_rows() { return packed_matmul_wide_tile() ? kGemvRowsBeforeWideTile : kGemvMaxRows; }

ggml_tensor* gemv_f16(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x, ggml_tensor* bias, ggml_tensor* residual) {
#if VELTO_GEMV_X86
  if (!packed_matmul_supported()) return nullptr;  // the same AVX2, FMA and F16C
  if (w->type != GGML_TYPE_F16 || w->ne[2] != 1 || w->ne[3] != 1 || w->nb[0] != sizeof(uint16_t)) return nullptr;
  if (x->type != GGML_TYPE_F32 || x->nb[0] != sizeof(float) || x->ne[0] != w->ne[0]) return nullptr;
  if (ggml_nrows(x) > kGemvMaxRows) return nullptr;
  return few_row_product_node(ctx, w, x, bias, residual, gemv_custom_op);
#else
  (void)ctx, (void)w, (void)x, (void)bias, (void)residual;
  return nullptr;
#endif
}

}  // namespace transcribe
