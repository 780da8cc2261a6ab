// The packed product for a streaming chunk's few rows (at most kPmmFewMaxRows per product): the
// rows lie in the lanes of the vectors (packed k-major by each thread for itself) and each
// weight is broadcast, so the weights are only widened to F32, one row after another, where the
// many-row kernel transposes every panel, which for a dozen rows costs about as much as the
// multiply-adds themselves. Each output's sum runs over k in the many-row kernel's blocks and
// order, so both give the same bits.

#include "engine/blocks/packed_matmul_parts.h"

#include <vector>

namespace transcribe::pmm {

#if VELTO_PMM_X86

namespace {

constexpr int64_t kFewLanes = 16;  // rows per vector

// A tile's vectors of rows and columns: 24 accumulators whatever the rows.
struct FewTile {
  int64_t vectors, cols;
};

FewTile few_tile(int64_t rows) {
  const int64_t vectors = std::clamp<int64_t>((rows + kFewLanes - 1) / kFewLanes, 1, 3);
  return {vectors, 24 / vectors};
}

// The packed rows of a product: `vectors` panels of kFewLanes rows each, k-major ((r, k) at panel
// r / 16, k · 16 + r % 16), rows past the product's zero; the products of a batched weight follow
// one another.
int64_t few_panel_floats(int64_t in) { return in * kFewLanes; }

// Rows [r0, r0 + 16) x columns [k0, k0 + kc) of `x` into one panel (at its column k0).
__attribute__((target("avx2,fma,f16c"))) void few_pack_panel(const PmmRows& x, int64_t rows, int64_t r0, int64_t k0,
                                                             int64_t kc, float* panel) {
  for (int64_t g = 0; g < kFewLanes; g += 8) {
    const float* src[8];
    for (int64_t i = 0; i < 8; ++i) src[i] = r0 + g + i < rows ? x.row(r0 + g + i) + k0 : nullptr;
    float* dst = panel + k0 * kFewLanes + g;
    int64_t k = 0;
    for (; k + 8 <= kc; k += 8) {
      __m256 r[8];
      for (int64_t i = 0; i < 8; ++i) r[i] = src[i] != nullptr ? _mm256_loadu_ps(src[i] + k) : _mm256_setzero_ps();
      pmm_transpose8(r);
      for (int64_t j = 0; j < 8; ++j) _mm256_storeu_ps(dst + (k + j) * kFewLanes, r[j]);
    }
    for (; k < kc; ++k) {
      for (int64_t i = 0; i < 8; ++i) dst[k * kFewLanes + i] = src[i] != nullptr ? src[i][k] : 0.0f;
    }
  }
}

// Weight rows [o, o + n) x columns [k0, k0 + kc), widened (F16) or dequantized (Q8_0 and the
// other quantized types) into `dst` row after row (kc apart); rows past `out` are zero.
template <PmmKind kKind>
__attribute__((target("avx2,fma,f16c"))) void few_widen(const void* w, int64_t ldw, int64_t out, int64_t o, int64_t n,
                                                        int64_t k0, int64_t kc, float* dst) {
  for (int64_t j = 0; j < n; ++j, dst += kc) {
    if (o + j >= out) {
      std::fill(dst, dst + kc, 0.0f);
      continue;
    }
    if constexpr (kKind == PmmKind::kDequant) {
      static_cast<const PmmDequant*>(w)->row(o + j, k0, kc, dst);
    } else {
      int64_t k = 0;
      for (; k + 8 <= kc; k += 8) _mm256_storeu_ps(dst + k, pmm_load8<kKind>(w, ldw, o + j, k0 + k));
      for (; k < kc; ++k) dst[k] = pmm_load1<kKind>(w, ldw, o + j, k0 + k);
    }
  }
}

// One k block of a tile: kV vectors of rows (at `x`, a panel `ps` floats from the next) against
// kN widened weight rows; `tot` (kV x kN vectors) takes the block's sums, added to what it holds
// from the blocks before (acc + tot, as the many-row tile adds to its stored sums).
template <int kV, int kN>
__attribute__((target("avx512f"))) void few_tile_block(int64_t kc, const float* x, int64_t ps, const float* wb,
                                                       float* tot, bool first) {
  // Unrolled whole so the accumulators live in registers (a rolled loop keeps them on the stack).
  __m512 acc[kV][kN];
#pragma GCC unroll 8
  for (auto& row : acc) {
#pragma GCC unroll 24
    for (__m512& v : row) v = _mm512_setzero_ps();
  }
  for (int64_t k = 0; k < kc; ++k) {
    __m512 xv[kV];
#pragma GCC unroll 8
    for (int v = 0; v < kV; ++v) xv[v] = _mm512_loadu_ps(x + v * ps + k * kFewLanes);
#pragma GCC unroll 24
    for (int j = 0; j < kN; ++j) {
      const __m512 wv = _mm512_set1_ps(wb[j * kc + k]);
#pragma GCC unroll 8
      for (int v = 0; v < kV; ++v) acc[v][j] = _mm512_fmadd_ps(xv[v], wv, acc[v][j]);
    }
  }
#pragma GCC unroll 8
  for (int v = 0; v < kV; ++v) {
#pragma GCC unroll 24
    for (int j = 0; j < kN; ++j) {
      float* t = tot + (v * kN + j) * kFewLanes;
      _mm512_storeu_ps(t, first ? acc[v][j] : _mm512_add_ps(acc[v][j], _mm512_loadu_ps(t)));
    }
  }
}

// silu(sum + bias) over a tile's sums (columns o.. of `out`), in place.
__attribute__((target("avx512f"))) void few_bias_silu(const FewTile& tile, int64_t o, int64_t out, const float* bias,
                                                      float* tot) {
  for (int64_t v = 0; v < tile.vectors; ++v) {
    for (int64_t j = 0; j < tile.cols; ++j) {
      float* t = tot + (v * tile.cols + j) * kFewLanes;
      __m512 s = _mm512_loadu_ps(t);
      if (bias != nullptr && o + j < out) s = _mm512_add_ps(s, _mm512_set1_ps(bias[o + j]));
      _mm512_storeu_ps(t, silu16(s));
    }
  }
}

void few_block(const FewTile& tile, int64_t kc, const float* x, int64_t ps, const float* wb, float* tot, bool first) {
  if (tile.vectors == 1) {
    few_tile_block<1, 24>(kc, x, ps, wb, tot, first);
  } else if (tile.vectors == 2) {
    few_tile_block<2, 12>(kc, x, ps, wb, tot, first);
  } else {
    few_tile_block<3, 8>(kc, x, ps, wb, tot, first);
  }
}

// Packs every batch's rows of src[1] (x) into `out` (pmm_few_pack_floats floats).
void few_pack_all(const ggml_tensor* x, bool batched, float* out) {
  const int64_t in = x->ne[0];
  const int64_t batches = batched ? x->ne[2] * x->ne[3] : 1;
  const int64_t rows = batched ? x->ne[1] : ggml_nrows(x);
  const int64_t vectors = few_tile(rows).vectors;
  const char* base = static_cast<const char*>(x->data);
  for (int64_t b = 0; b < batches; ++b) {
    PmmRows view{base, x->ne[1], x->ne[2], x->nb[1], x->nb[2], x->nb[3]};
    if (batched) view = {base + b % x->ne[2] * x->nb[2] + b / x->ne[2] * x->nb[3], x->ne[1], 1, x->nb[1], 0, 0};
    for (int64_t v = 0; v < vectors; ++v) {
      float* panel = out + (b * vectors + v) * few_panel_floats(in);
      for (int64_t k0 = 0; k0 < in; k0 += kPmmKc)
        few_pack_panel(view, rows, v * kFewLanes, k0, std::min(kPmmKc, in - k0), panel);
    }
  }
}

}  // namespace

bool pmm_few_rows(int64_t rows) { return rows >= 1 && rows <= kPmmFewMaxRows && pmm_have_avx512(); }

int64_t pmm_few_pack_floats(int64_t rows, int64_t in, int64_t batches) {
  return batches * few_tile(rows).vectors * few_panel_floats(in);
}

// src[0] the weight, src[1] x, src[2] the bias, src[3] the residual (see pmm_custom_op). The
// threads claim blocks of a tile's columns; each packs the rows for itself first, as a dozen rows
// cost it less than the barrier of a node that packed them once for all.
void pmm_few_custom_op(ggml_tensor* dst, int ith, int nth, void* userdata) {
  const PmmProduct p(dst, userdata);
  const FewTile tile = few_tile(p.rows);
  const int64_t ps = few_panel_floats(p.in);
  thread_local std::vector<float> packed_rows;
  bool packed_here = false;
  const int64_t groups = (p.out + tile.cols - 1) / tile.cols, total = p.batches * groups;
  alignas(64) float wb[24 * kPmmKc];
  alignas(64) float tot[3 * 8 * kFewLanes];
  PmmClaims claims(dst);
  for (int64_t i = nth > 1 ? claims.claim() : 0; i<total; i = nth> 1 ? claims.claim() : i + 1) {
    const int64_t b = i / groups, o = i % groups * tile.cols;
    if (!packed_here) {
      packed_rows.resize(static_cast<size_t>(pmm_few_pack_floats(p.rows, p.in, p.batches)));
      few_pack_all(dst->src[1], p.batched, packed_rows.data());
      packed_here = true;
    }
    const float* x = packed_rows.data() + b * tile.vectors * ps;
    PmmDequant dequant{};
    const void* wt = p.weight_for(b, dequant);
    for (int64_t pc = 0; pc < p.in; pc += kPmmKc) {
      const int64_t kc = std::min(kPmmKc, p.in - pc);
      switch (p.kind) {
        case PmmKind::kF16: few_widen<PmmKind::kF16>(wt, p.ldw, p.out, o, tile.cols, pc, kc, wb); break;
        case PmmKind::kBF16: few_widen<PmmKind::kBF16>(wt, p.ldw, p.out, o, tile.cols, pc, kc, wb); break;
        case PmmKind::kQ8: few_widen<PmmKind::kQ8>(wt, p.ldw, p.out, o, tile.cols, pc, kc, wb); break;
        case PmmKind::kF32: few_widen<PmmKind::kF32>(wt, p.ldw, p.out, o, tile.cols, pc, kc, wb); break;
        case PmmKind::kDequant: few_widen<PmmKind::kDequant>(wt, p.ldw, p.out, o, tile.cols, pc, kc, wb); break;
      }
      few_block(tile, kc, x + pc * kFewLanes, ps, wb, tot, pc == 0);
    }
    // The sums go to their rows, with the last block's terms as the many-row tile adds them (an
    // activation through the same vector routine, sixteen rows of a column at a time).
    float* cb = p.result(b);
    PmmStore st = p.st;
    if (st.silu) {
      few_bias_silu(tile, o, p.out, st.bias, tot);
      st = PmmStore{};
    }
    for (int64_t j = 0; j < tile.cols && o + j < p.out; ++j) {
      for (int64_t r = 0; r < p.rows; ++r) {
        const float v = tot[((r / kFewLanes) * tile.cols + j) * kFewLanes + r % kFewLanes];
        cb[r * p.out + o + j] = st.finish(v, r, o + j, p.out);
      }
    }
  }
  if (nth > 1) claims.finish(nth);
}

#endif  // VELTO_PMM_X86

}  // namespace transcribe::pmm
