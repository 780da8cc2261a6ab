#include "engine/blocks/packed_matmul.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "engine/blocks/cpu_features.h"
#include "engine/blocks/packed_matmul_parts.h"

#if VELTO_PMM_X86
#include <cpuid.h>
#endif

namespace transcribe {

namespace {

using namespace pmm;

// Set by tests to take the path of a failed buffer allocation, or to keep to the AVX2 tile.
std::atomic<bool> pmm_fail_scratch{false};
std::atomic<bool> pmm_avx2_only{false};

// Per-thread packing buffers. ggml's threads (OpenMP's pool) live as long as the process, so the
// buffers are kept between products instead of being allocated per call.
struct PmmScratch {
  struct FreeDeleter {
    void operator()(float* p) const { std::free(p); }
  };
  std::unique_ptr<float, FreeDeleter> b;
  size_t b_len = 0;

  static float* grow(std::unique_ptr<float, FreeDeleter>& buf, size_t& len, size_t want) {
    if (pmm_fail_scratch.load(std::memory_order_relaxed)) return nullptr;
    if (want > len) {
      const size_t bytes = (want * sizeof(float) + 63) / 64 * 64;
      buf.reset(static_cast<float*>(std::aligned_alloc(64, bytes)));
      len = buf ? want : 0;
    }
    return buf.get();
  }
};

#if VELTO_PMM_X86

// Packs input rows [r0, r0 + mc) x columns [k0, k0 + kc) into kPmmMr-row panels, k-major:
// dst[panel][k][r]. Rows past `rows` are zero so the tile never needs an edge case on k. Eight k
// at a time go through an in-register transpose; each k's kPmmMr values are stored as a full
// vector whose last two lanes the next k overwrites, so `dst` needs two floats of slack at its end.
__attribute__((target("avx2,fma,f16c"))) void pmm_pack_rows(const PmmRows& x, int64_t rows, int64_t r0, int64_t mc,
                                                              int64_t k0, int64_t kc, float* dst) {
  static_assert(kPmmMr <= 8, "a panel's rows must fit one vector");
  for (int64_t p = 0; p < mc; p += kPmmMr) {
    const float* src[kPmmMr];
    for (int64_t i = 0; i < kPmmMr; ++i) src[i] = (r0 + p + i < rows) ? x.row(r0 + p + i) + k0 : nullptr;
    int64_t k = 0;
    for (; k + 8 <= kc; k += 8) {
      __m256 r[8];
      for (int64_t i = 0; i < 8; ++i) {
        r[i] = (i < kPmmMr && src[i] != nullptr) ? _mm256_loadu_ps(src[i] + k) : _mm256_setzero_ps();
      }
      pmm_transpose8(r);
      for (int64_t j = 0; j < 8; ++j) _mm256_storeu_ps(dst + (k + j) * kPmmMr, r[j]);
    }
    for (; k < kc; ++k) {
      for (int64_t i = 0; i < kPmmMr; ++i) dst[k * kPmmMr + i] = src[i] != nullptr ? src[i][k] : 0.0f;
    }
    dst += kPmmMr * kc;
  }
}

// 16 F16 weight rows (output columns ob ..) x 8 k of a panel, transposed while still 16 bits wide:
// each 256-bit row holds columns i (low half) and 8 + i (high half), so one pass of unpacks
// transposes both 8 x 8 blocks, and each result is one k's 16 columns, widened by a single
// conversion: half the transposing shuffles of widening first, and the same values.
__attribute__((target("avx512f,avx2,f16c"))) void pmm_pack_f16_panel8(const uint16_t* w, int64_t ldw, int64_t ob,
                                                                      int64_t k, float* dst) {
  __m256i r[8];
  for (int i = 0; i < 8; ++i) {
    const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(w + (ob + i) * ldw + k));
    const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(w + (ob + 8 + i) * ldw + k));
    r[i] = _mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1);
  }
  // Pairs of rows, then quadruples, then all eight: lane j of result j is k + j.
  const __m256i t0 = _mm256_unpacklo_epi16(r[0], r[1]), t1 = _mm256_unpackhi_epi16(r[0], r[1]);
  const __m256i t2 = _mm256_unpacklo_epi16(r[2], r[3]), t3 = _mm256_unpackhi_epi16(r[2], r[3]);
  const __m256i t4 = _mm256_unpacklo_epi16(r[4], r[5]), t5 = _mm256_unpackhi_epi16(r[4], r[5]);
  const __m256i t6 = _mm256_unpacklo_epi16(r[6], r[7]), t7 = _mm256_unpackhi_epi16(r[6], r[7]);
  const __m256i u0 = _mm256_unpacklo_epi32(t0, t2), u1 = _mm256_unpackhi_epi32(t0, t2);
  const __m256i u2 = _mm256_unpacklo_epi32(t1, t3), u3 = _mm256_unpackhi_epi32(t1, t3);
  const __m256i u4 = _mm256_unpacklo_epi32(t4, t6), u5 = _mm256_unpackhi_epi32(t4, t6);
  const __m256i u6 = _mm256_unpacklo_epi32(t5, t7), u7 = _mm256_unpackhi_epi32(t5, t7);
  const __m256i v[8] = {_mm256_unpacklo_epi64(u0, u4), _mm256_unpackhi_epi64(u0, u4), _mm256_unpacklo_epi64(u1, u5),
                        _mm256_unpackhi_epi64(u1, u5), _mm256_unpacklo_epi64(u2, u6), _mm256_unpackhi_epi64(u2, u6),
                        _mm256_unpacklo_epi64(u3, u7), _mm256_unpackhi_epi64(u3, u7)};
  for (int j = 0; j < 8; ++j) _mm512_storeu_ps(dst + j * kPmmNr, _mm512_cvtph_ps(v[j]));
}

// pmm_pack_weights for a kDequant weight: each panel's kPmmNr rows are dequantized (PmmDequant's
// routine) into a block of rows (kc values each, whole quant blocks from k0, a multiple of kPmmKc)
// and transposed from there, 8 columns x 8 k at a time.
__attribute__((target("avx2,fma,f16c"))) void pmm_pack_dequant(const PmmDequant& w, int64_t out, int64_t o0,
                                                                 int64_t nc, int64_t k0, int64_t kc, float* dst) {
  alignas(32) float rows[kPmmNr][kPmmKc];
  for (int64_t p = 0; p < nc; p += kPmmNr) {
    const int64_t ob = o0 + p;
    for (int64_t j = 0; j < kPmmNr; ++j) {
      if (ob + j < out) {
        w.row(ob + j, k0, kc, rows[j]);
      } else {
        std::fill(rows[j], rows[j] + kc, 0.0f);
      }
    }
    int64_t k = 0;
    for (; k + 8 <= kc; k += 8) {
      for (int64_t h = 0; h < kPmmNr; h += 8) {
        __m256 r[8];
        for (int i = 0; i < 8; ++i) r[i] = _mm256_load_ps(rows[h + i] + k);
        pmm_transpose8(r);
        for (int i = 0; i < 8; ++i) _mm256_store_ps(dst + (k + i) * kPmmNr + h, r[i]);
      }
    }
    for (; k < kc; ++k) {
      for (int64_t j = 0; j < kPmmNr; ++j) dst[k * kPmmNr + j] = rows[j][k];
    }
    dst += kPmmNr * kc;
  }
}

// Packs weight rows (output columns) [o0, o0 + nc) x [k0, k0 + kc) into kPmmNr-column panels,
// k-major: dst[panel][k][o]; F16 is widened and Q8_0 (and any other quantized type) dequantized
// here, so the product itself only sees F32. Columns past `out` are zero.
template <PmmKind kKind>
__attribute__((target("avx2,fma,f16c"))) void pmm_pack_weights(const void* w, int64_t ldw, int64_t out, int64_t o0,
                                                                 int64_t nc, int64_t k0, int64_t kc, float* dst) {
  static_assert(kPmmNr == 16, "a 16-bit panel transpose fills 16 columns");
  if constexpr (kKind == PmmKind::kDequant) {
    (void)ldw;
    pmm_pack_dequant(*static_cast<const PmmDequant*>(w), out, o0, nc, k0, kc, dst);
    return;
  }
  const bool f16_wide = kKind == PmmKind::kF16 && pmm_have_avx512();
  for (int64_t p = 0; p < nc; p += kPmmNr) {
    const int64_t ob = o0 + p;
    const bool full = ob + kPmmNr <= out;
    int64_t k = 0;
    if (full && f16_wide) {
      for (; k + 8 <= kc; k += 8) {
        pmm_pack_f16_panel8(static_cast<const uint16_t*>(w), ldw, ob, k0 + k, dst + k * kPmmNr);
      }
    } else if (full) {
      // 8 output columns x 8 k at a time through an in-register transpose.
      for (; k + 8 <= kc; k += 8) {
        for (int64_t h = 0; h < kPmmNr; h += 8) {
          __m256 r[8];
          for (int i = 0; i < 8; ++i) r[i] = pmm_load8<kKind>(w, ldw, ob + h + i, k0 + k);
          pmm_transpose8(r);
          for (int i = 0; i < 8; ++i) _mm256_store_ps(dst + (k + i) * kPmmNr + h, r[i]);
        }
      }
    }
    for (; k < kc; ++k) {
      for (int64_t j = 0; j < kPmmNr; ++j) {
        dst[k * kPmmNr + j] = (ob + j < out) ? pmm_load1<kKind>(w, ldw, ob + j, k0 + k) : 0.0f;
      }
    }
    dst += kPmmNr * kc;
  }
}

// c[i][0..16) (+)= sum_k a[k][i] * b[k][0..16) for the kPmmMr rows of one tile, then `st`'s terms
// (the last k block's); `mr` x `nr` of the tile are stored (the rest of a tile at an edge lands in
// a scratch tile).
__attribute__((target("avx2,fma,f16c"))) void pmm_tile(int64_t kc, const float* a, const float* b, float* c,
                                                         int64_t ldc, bool accumulate, const PmmStore& st, int64_t mr,
                                                         int64_t nr) {
  __m256 c00 = _mm256_setzero_ps(), c01 = _mm256_setzero_ps();
  __m256 c10 = _mm256_setzero_ps(), c11 = _mm256_setzero_ps();
  __m256 c20 = _mm256_setzero_ps(), c21 = _mm256_setzero_ps();
  __m256 c30 = _mm256_setzero_ps(), c31 = _mm256_setzero_ps();
  __m256 c40 = _mm256_setzero_ps(), c41 = _mm256_setzero_ps();
  __m256 c50 = _mm256_setzero_ps(), c51 = _mm256_setzero_ps();
  for (int64_t k = 0; k < kc; ++k) {
    const __m256 b0 = _mm256_load_ps(b), b1 = _mm256_load_ps(b + 8);
    __m256 av = _mm256_broadcast_ss(a + 0);
    c00 = _mm256_fmadd_ps(av, b0, c00);
    c01 = _mm256_fmadd_ps(av, b1, c01);
    av = _mm256_broadcast_ss(a + 1);
    c10 = _mm256_fmadd_ps(av, b0, c10);
    c11 = _mm256_fmadd_ps(av, b1, c11);
    av = _mm256_broadcast_ss(a + 2);
    c20 = _mm256_fmadd_ps(av, b0, c20);
    c21 = _mm256_fmadd_ps(av, b1, c21);
    av = _mm256_broadcast_ss(a + 3);
    c30 = _mm256_fmadd_ps(av, b0, c30);
    c31 = _mm256_fmadd_ps(av, b1, c31);
    av = _mm256_broadcast_ss(a + 4);
    c40 = _mm256_fmadd_ps(av, b0, c40);
    c41 = _mm256_fmadd_ps(av, b1, c41);
    av = _mm256_broadcast_ss(a + 5);
    c50 = _mm256_fmadd_ps(av, b0, c50);
    c51 = _mm256_fmadd_ps(av, b1, c51);
    a += kPmmMr;
    b += kPmmNr;
  }
  const __m256 acc[kPmmMr][2] = {{c00, c01}, {c10, c11}, {c20, c21}, {c30, c31}, {c40, c41}, {c50, c51}};
  if (mr == kPmmMr && nr == kPmmNr) {
    for (int64_t i = 0; i < kPmmMr; ++i) {
      float* row = c + i * ldc;
      __m256 v0 = acc[i][0], v1 = acc[i][1];
      if (accumulate) {
        v0 = _mm256_add_ps(v0, _mm256_loadu_ps(row));
        v1 = _mm256_add_ps(v1, _mm256_loadu_ps(row + 8));
      }
      v0 = pmm_finish8(v0, st, i, 0, ldc);
      v1 = pmm_finish8(v1, st, i, 8, ldc);
      _mm256_storeu_ps(row, v0);
      _mm256_storeu_ps(row + 8, v1);
    }
    return;
  }
  alignas(32) float tile[kPmmMr][kPmmNr];
  for (int64_t i = 0; i < kPmmMr; ++i) {
    _mm256_store_ps(tile[i], acc[i][0]);
    _mm256_store_ps(tile[i] + 8, acc[i][1]);
  }
  for (int64_t i = 0; i < mr; ++i) {
    float* row = c + i * ldc;
    for (int64_t j = 0; j < nr; ++j) {
      row[j] = st.finish(accumulate ? row[j] + tile[i][j] : tile[i][j], i, j, ldc);
    }
  }
}

// Two tiles' rows at once where the CPU has AVX-512: 12 rows x 16 columns in 12 zmm accumulators
// (twice the multiply-adds per instruction of the ymm tile, and enough chains in flight), reading
// the two kPmmMr-row panels `a0` and `a1` as packed. Every sum runs in the ymm tile's order, so
// the results are the same bit for bit. Full tiles only.
__attribute__((target("avx512f"))) void pmm_tile12(int64_t kc, const float* a0, const float* a1, const float* b,
                                                   float* c, int64_t ldc, bool accumulate, const PmmStore& st) {
  // Every loop over the accumulators is unrolled whole, so they live in registers: GCC at -O2
  // leaves a loop over an array of vectors rolled and keeps the array on the stack, a load and a
  // store around every multiply-add (the tile ran at about half its speed).
  __m512 acc[2 * kPmmMr];
#pragma GCC unroll 12
  for (__m512& v : acc) v = _mm512_setzero_ps();
  for (int64_t k = 0; k < kc; ++k) {
    const __m512 bv = _mm512_load_ps(b);
#pragma GCC unroll 6
    for (int64_t i = 0; i < kPmmMr; ++i) {
      acc[i] = _mm512_fmadd_ps(_mm512_set1_ps(a0[i]), bv, acc[i]);
      acc[kPmmMr + i] = _mm512_fmadd_ps(_mm512_set1_ps(a1[i]), bv, acc[kPmmMr + i]);
    }
    a0 += kPmmMr;
    a1 += kPmmMr;
    b += kPmmNr;
  }
#pragma GCC unroll 12
  for (int64_t i = 0; i < 2 * kPmmMr; ++i) {
    float* row = c + i * ldc;
    __m512 v = acc[i];
    if (accumulate) v = _mm512_add_ps(v, _mm512_loadu_ps(row));
    _mm512_storeu_ps(row, pmm_finish16(v, st, i, 0, ldc));
  }
}

// The same over two adjacent packed column panels (`b0`, `b1`): 12 rows x 32 columns in 24
// accumulators, each broadcast of an input value feeding two multiply-adds.
__attribute__((target("avx512f"))) void pmm_tile12x2(int64_t kc, const float* a0, const float* a1, const float* b0,
                                                     const float* b1, float* c, int64_t ldc, bool accumulate,
                                                     const PmmStore& st) {
  __m512 acc[2 * kPmmMr][2];  // in registers, as pmm_tile12's
#pragma GCC unroll 12
  for (auto& r : acc) r[0] = r[1] = _mm512_setzero_ps();
  for (int64_t k = 0; k < kc; ++k) {
    const __m512 bv0 = _mm512_load_ps(b0), bv1 = _mm512_load_ps(b1);
#pragma GCC unroll 6
    for (int64_t i = 0; i < kPmmMr; ++i) {
      const __m512 x0 = _mm512_set1_ps(a0[i]), x1 = _mm512_set1_ps(a1[i]);
      acc[i][0] = _mm512_fmadd_ps(x0, bv0, acc[i][0]);
      acc[i][1] = _mm512_fmadd_ps(x0, bv1, acc[i][1]);
      acc[kPmmMr + i][0] = _mm512_fmadd_ps(x1, bv0, acc[kPmmMr + i][0]);
      acc[kPmmMr + i][1] = _mm512_fmadd_ps(x1, bv1, acc[kPmmMr + i][1]);
    }
    a0 += kPmmMr;
    a1 += kPmmMr;
    b0 += kPmmNr;
    b1 += kPmmNr;
  }
#pragma GCC unroll 12
  for (int64_t i = 0; i < 2 * kPmmMr; ++i) {
    float* row = c + i * ldc;
#pragma GCC unroll 2
    for (int h = 0; h < 2; ++h) {
      __m512 v = acc[i][h];
      if (accumulate) v = _mm512_add_ps(v, _mm512_loadu_ps(row + h * kPmmNr));
      _mm512_storeu_ps(row + h * kPmmNr, pmm_finish16(v, st, i, h * kPmmNr, ldc));
    }
  }
}


// The input rows of a product, packed once for every thread by a node of their own: kPmmMr-row
// panels, k-major over the whole of `in` (element (r, k) at panel r / kPmmMr, k · kPmmMr + r %
// kPmmMr), each panel kPmmPanelSlack floats longer than its values for the packing's last full-vector
// store. Rows past the product's are zero.
constexpr int64_t kPmmPanelSlack = 2;

struct PmmPanels {
  const float* base;
  int64_t stride;  // floats from one panel to the next
  // The panel that holds row r (a multiple of kPmmMr), from column k on.
  const float* at(int64_t r, int64_t k) const { return base + r / kPmmMr * stride + k * kPmmMr; }
  float value(int64_t r, int64_t k) const { return at(r - r % kPmmMr, k)[r % kPmmMr]; }
};

int64_t pmm_panel_stride(int64_t in) { return in * kPmmMr + kPmmPanelSlack; }

template <PmmKind kKind>
__attribute__((target("avx2,fma,f16c"))) void pmm_unpacked(const void* w, int64_t ldw, const PmmPanels& a,
                                                             const PmmStore& st, float* c, int64_t ldc, int64_t in,
                                                             int64_t r_begin, int64_t r_end, int64_t o_begin,
                                                             int64_t o_end) {
  for (int64_t r = r_begin; r < r_end; ++r) {
    for (int64_t o = o_begin; o < o_end; ++o) {
      float sum = 0.0f;
      for (int64_t k = 0; k < in; ++k) sum += a.value(r, k) * pmm_load1<kKind>(w, ldw, o, k);
      c[r * ldc + o] = st.finish(sum, r, o, ldc);
    }
  }
}

// pmm_unpacked for a kDequant weight: each weight row dequantized a k block at a time.
__attribute__((target("avx2,fma,f16c"))) void pmm_unpacked_dequant(const PmmDequant& w, const PmmPanels& a,
                                                                     const PmmStore& st, float* c, int64_t ldc,
                                                                     int64_t in, int64_t r_begin, int64_t r_end,
                                                                     int64_t o_begin, int64_t o_end) {
  float values[kPmmKc];
  for (int64_t r = r_begin; r < r_end; ++r) {
    for (int64_t o = o_begin; o < o_end; ++o) {
      float sum = 0.0f;
      for (int64_t k0 = 0; k0 < in; k0 += kPmmKc) {
        const int64_t kc = std::min(kPmmKc, in - k0);
        w.row(o, k0, kc, values);
        for (int64_t k = 0; k < kc; ++k) sum += a.value(r, k0 + k) * values[k];
      }
      c[r * ldc + o] = st.finish(sum, r, o, ldc);
    }
  }
}

// Columns [o_begin, o_end) of rows [r_begin, r_end) (r_begin a multiple of kPmmMr):
// c[r * ldc + o] = sum_k a(r, k) w[o][k], then `st`'s terms (st at c's first element).
void pmm_run(const void* w, PmmKind kind, int64_t ldw, const PmmPanels& a, const PmmStore& st, int64_t rows, float* c,
             int64_t ldc, int64_t in, int64_t out, int64_t r_begin, int64_t r_end, int64_t o_begin, int64_t o_end) {
  if (r_begin >= r_end || o_begin >= o_end || in <= 0) return;
  thread_local PmmScratch scratch;
  const int64_t nc_max = std::min<int64_t>(kPmmNc, (o_end - o_begin + kPmmNr - 1) / kPmmNr * kPmmNr);
  float* bpack = PmmScratch::grow(scratch.b, scratch.b_len, static_cast<size_t>(kPmmKc * nc_max));
  if (bpack == nullptr) {
    // No memory for the packing buffer: a custom op cannot fail, so this share is summed
    // unpacked, slowly but with the same result up to rounding.
    const int64_t r_stop = std::min(r_end, rows), o_stop = std::min(o_end, out);
    switch (kind) {
      case PmmKind::kF16:
        pmm_unpacked<PmmKind::kF16>(w, ldw, a, st, c, ldc, in, r_begin, r_stop, o_begin, o_stop);
        break;
      case PmmKind::kBF16:
        pmm_unpacked<PmmKind::kBF16>(w, ldw, a, st, c, ldc, in, r_begin, r_stop, o_begin, o_stop);
        break;
      case PmmKind::kQ8:
        pmm_unpacked<PmmKind::kQ8>(w, ldw, a, st, c, ldc, in, r_begin, r_stop, o_begin, o_stop);
        break;
      case PmmKind::kF32:
        pmm_unpacked<PmmKind::kF32>(w, ldw, a, st, c, ldc, in, r_begin, r_stop, o_begin, o_stop);
        break;
      case PmmKind::kDequant:
        pmm_unpacked_dequant(*static_cast<const PmmDequant*>(w), a, st, c, ldc, in, r_begin, r_stop, o_begin, o_stop);
        break;
    }
    return;
  }

  const bool wide = pmm_have_avx512();
  for (int64_t jc = o_begin; jc < o_end; jc += kPmmNc) {
    const int64_t nc = std::min(kPmmNc, o_end - jc);
    const int64_t nc_pad = (nc + kPmmNr - 1) / kPmmNr * kPmmNr;
    for (int64_t pc = 0; pc < in; pc += kPmmKc) {
      const int64_t kc = std::min(kPmmKc, in - pc);
      const int64_t o_stop = std::min(out, o_end);
      switch (kind) {
        case PmmKind::kF16:
          pmm_pack_weights<PmmKind::kF16>(w, ldw, o_stop, jc, nc_pad, pc, kc, bpack);
          break;
        case PmmKind::kBF16:
          pmm_pack_weights<PmmKind::kBF16>(w, ldw, o_stop, jc, nc_pad, pc, kc, bpack);
          break;
        case PmmKind::kQ8:
          pmm_pack_weights<PmmKind::kQ8>(w, ldw, o_stop, jc, nc_pad, pc, kc, bpack);
          break;
        case PmmKind::kF32:
          pmm_pack_weights<PmmKind::kF32>(w, ldw, o_stop, jc, nc_pad, pc, kc, bpack);
          break;
        case PmmKind::kDequant:
          pmm_pack_weights<PmmKind::kDequant>(w, ldw, o_stop, jc, nc_pad, pc, kc, bpack);
          break;
      }
      const bool accumulate = pc > 0;
      const bool last = pc + kc >= in;
      // Blocks of rows whose packed values stay in L2 while every panel of weights passes them.
      for (int64_t ic = r_begin; ic < r_end; ic += kPmmMc) {
        const int64_t mc = std::min(kPmmMc, r_end - ic);
        for (int64_t jr = 0; jr < nc;) {
          // Two whole panels at once where there are two, else one.
          const int64_t span = wide && jr + 2 * kPmmNr <= nc ? 2 * kPmmNr : kPmmNr;
          // The store of the tile at row ic + r, column jc + col: the last k block's terms, else none.
          const auto store = [&](int64_t r, int64_t col) { return last ? st.at(ic + r, jc + col, ldc) : PmmStore{}; };
          int64_t ir = 0;
          if (span == 2 * kPmmNr) {
            for (; ir + 2 * kPmmMr <= mc; ir += 2 * kPmmMr) {
              pmm_tile12x2(kc, a.at(ic + ir, pc), a.at(ic + ir + kPmmMr, pc), bpack + jr * kc,
                           bpack + (jr + kPmmNr) * kc, c + (ic + ir) * ldc + jc + jr, ldc, accumulate, store(ir, jr));
            }
          } else if (wide && nc - jr >= kPmmNr) {
            for (; ir + 2 * kPmmMr <= mc; ir += 2 * kPmmMr) {
              pmm_tile12(kc, a.at(ic + ir, pc), a.at(ic + ir + kPmmMr, pc), bpack + jr * kc,
                         c + (ic + ir) * ldc + jc + jr, ldc, accumulate, store(ir, jr));
            }
          }
          for (int64_t p = jr; p < std::min(nc, jr + span); p += kPmmNr) {
            const int64_t nr = std::min(kPmmNr, nc - p);
            for (int64_t r = ir; r < mc; r += kPmmMr) {
              const int64_t mr = std::min(kPmmMr, mc - r);
              pmm_tile(kc, a.at(ic + r, pc), bpack + p * kc, c + (ic + r) * ldc + jc + p, ldc, accumulate,
                       store(r, p), mr, nr);
            }
          }
          jr += span;
        }
      }
    }
  }
}

// A product's work in chunks that the threads claim one after another until none is left, so a
// thread that runs slower (a busy core, another program beside it) takes fewer: chunk (i, j)
// is column block i (col_panels panels) against row block j (row_block rows).
struct PmmChunks {
  int64_t col_panels = 1, row_block = 1, n_col = 1, n_row = 1;
  int64_t count() const { return n_col * n_row; }
};

// The chunking whose expected finish is soonest: rounds of chunks over the threads, plus part of
// a chunk for threads that run at different speeds. A chunk's cost, in multiply-adds
// of one output column and one row per k: its rows against its columns; packing its weight
// columns (widening and transposing a column's values costs about what 8 rows' multiply-adds do);
// reading its rows' packed values (about 2 columns' worth a row); single-panel tiles run at about
// four fifths of the speed of two-panel ones. Ties go to the larger chunks.
constexpr int64_t kPmmPackColumnCost = 8;
constexpr int64_t kPmmReadRowCost = 2;

PmmChunks pmm_chunks(int64_t out, int64_t rows, int nth, bool wide) {
  const int64_t panels = (out + kPmmNr - 1) / kPmmNr;
  const int64_t row_unit = wide ? 2 * kPmmMr : kPmmMr;
  const int64_t units = std::max<int64_t>(1, (rows + row_unit - 1) / row_unit);
  PmmChunks best;
  double best_cost = -1;
  for (int64_t cp = kPmmNc / kPmmNr; cp >= 1; cp /= 2) {
    if (cp > 1 && cp / 2 >= panels) continue;  // no wider than the product needs
    const int64_t n_col = (panels + cp - 1) / cp;
    for (int64_t n_row = 1; n_row <= std::min<int64_t>(units, 64); ++n_row) {
      const int64_t block = (units + n_row - 1) / n_row * row_unit;
      const int64_t cols = std::min(cp, panels) * kPmmNr;
      const double speed = wide && cp == 1 ? 0.8 : 1.0;
      const double chunk = static_cast<double>(cols * std::min(block, rows)) / speed +
                           static_cast<double>(kPmmPackColumnCost * cols + kPmmReadRowCost * std::min(block, rows));
      const int64_t count = n_col * ((units + block / row_unit - 1) / (block / row_unit));
      // Rounds of chunks at equal speeds, and a quarter chunk for the threads' differences.
      const double finish = nth <= 1 ? chunk * static_cast<double>(count)
                                     : chunk * (static_cast<double>((count + nth - 1) / nth) + 0.25);
      if (best_cost < 0 || finish < best_cost) {
        best_cost = finish;
        best = {cp, block, n_col, (units + block / row_unit - 1) / (block / row_unit)};
      }
    }
  }
  return best;
}

// src[0] x, packed into panels: for a product per batch (a non-null userdata) each batch's rows
// start a panel of their own; otherwise all rows form one product.
void pmm_pack_op(ggml_tensor* dst, int ith, int nth, void* userdata) {
  const ggml_tensor* x = dst->src[0];
  const bool batched = userdata != nullptr;
  const int64_t in = x->ne[0], stride = pmm_panel_stride(in);
  const int64_t batches = batched ? x->ne[2] * x->ne[3] : 1;
  const int64_t rows = batched ? x->ne[1] : ggml_nrows(x);
  const int64_t per_batch = (rows + kPmmMr - 1) / kPmmMr, total = batches * per_batch;
  float* out = static_cast<float*>(dst->data);
  for (int64_t p = total * ith / nth; p < total * (ith + 1) / nth; ++p) {
    const int64_t b = p / per_batch, q = p % per_batch;
    const char* base = static_cast<const char*>(x->data);
    PmmRows view{base, x->ne[1], x->ne[2], x->nb[1], x->nb[2], x->nb[3]};
    if (batched) {
      view = {base + b % x->ne[2] * x->nb[2] + b / x->ne[2] * x->nb[3], x->ne[1], 1, x->nb[1], 0, 0};
    }
    pmm_pack_rows(view, rows, q * kPmmMr, kPmmMr, 0, in, out + p * stride);
  }
}

void pmm_custom_op(ggml_tensor* dst, int ith, int nth, void* userdata) {
  const PmmProduct p(dst, userdata);
  const auto* packed = static_cast<const float*>(dst->src[1]->data);
  const int64_t stride = pmm_panel_stride(p.in), per_batch = (p.rows + kPmmMr - 1) / kPmmMr;
  const PmmChunks plan = pmm_chunks(p.out, p.rows, nth, pmm_have_avx512());
  const int64_t per_product = plan.count(), total = p.batches * per_product;
  PmmClaims claims(dst);
  for (int64_t i = nth > 1 ? claims.claim() : 0; i < total; i = nth > 1 ? claims.claim() : i + 1) {
    const int64_t b = i / per_product, chunk = i % per_product;
    const int64_t col = chunk / plan.n_row, row = chunk % plan.n_row;
    const int64_t o_begin = std::min(p.out, col * plan.col_panels * kPmmNr);
    const int64_t o_end = std::min(p.out, (col + 1) * plan.col_panels * kPmmNr);
    const int64_t r_begin = std::min(p.rows, row * plan.row_block);
    const int64_t r_end = std::min(p.rows, (row + 1) * plan.row_block);
    const PmmPanels a{packed + b * per_batch * stride, stride};
    PmmDequant dequant{};
    pmm_run(p.weight_for(b, dequant), p.kind, p.ldw, a, p.st, p.rows, p.result(b), p.out, p.in, p.out, r_begin, r_end, o_begin,
            o_end);
  }
  if (nth > 1) claims.finish(nth);
}

#endif  // VELTO_PMM_X86

}  // namespace

namespace pmm {

bool pmm_have_avx512() { return cpu_avx512f() && !pmm_avx2_only.load(std::memory_order_relaxed); }

}  // namespace pmm

void packed_matmul_fail_scratch_for_tests(bool fail) { pmm_fail_scratch.store(fail); }

void packed_matmul_avx2_only_for_tests(bool only) { pmm_avx2_only.store(only); }

bool packed_matmul_supported() {
#if VELTO_PMM_X86
  // F16C is read from CPUID leaf 1 (ECX bit 29): not every compiler's __builtin_cpu_supports
  // knows its name.
  static const bool supported = [] {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    const bool f16c = __get_cpuid(1, &eax, &ebx, &ecx, &edx) != 0 && (ecx & bit_F16C) != 0;
    return f16c && __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  }();
  return supported;
#else
  return false;
#endif
}

bool packed_matmul_wide_tile() {
#if VELTO_PMM_X86
  return packed_matmul_supported() && pmm_have_avx512();
#else
  return false;
#endif
}

namespace {

#if VELTO_PMM_X86
// F32, F16, BF16 and Q8_0 weights are read as they are; any other type that ggml can dequantize
// a row of is, a k block of whole quant blocks at a time (a block that divides both the cache
// block and the rows; every quantized type's does, whose rows a block divides).
bool pmm_weight_type_fits(const ggml_tensor* w) {
  switch (w->type) {
    case GGML_TYPE_F32:
    case GGML_TYPE_F16:
    case GGML_TYPE_BF16:
      return true;
    case GGML_TYPE_Q8_0:
      return ggml_type_size(w->type) == sizeof(PmmQ8Block) && ggml_blck_size(w->type) == 32;
    default:
      break;
  }
  if (!ggml_is_quantized(w->type) || ggml_get_type_traits(w->type)->to_float == nullptr) return false;
  const int64_t block = ggml_blck_size(w->type);
  return block > 0 && kPmmKc % block == 0 && w->ne[0] % block == 0;
}

// Whether the kernels can read w: this CPU's, a type they take, contiguous values in each row.
bool pmm_weight_readable(const ggml_tensor* w) {
  return packed_matmul_supported() && pmm_weight_type_fits(w) && w->nb[0] == ggml_type_size(w->type) &&
         w->nb[1] % ggml_type_size(w->type) == 0;
}
#endif

ggml_tensor* packed_node(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x, ggml_tensor* bias,
                         ggml_tensor* residual = nullptr, float alpha = 1.0f, bool silu = false) {
#if VELTO_PMM_X86
  if (!pmm_weight_readable(w)) return nullptr;
  if (x->type != GGML_TYPE_F32 || x->nb[0] != sizeof(float) || x->ne[0] != w->ne[0]) return nullptr;
  if (x->ne[2] % w->ne[2] != 0 || x->ne[3] % w->ne[3] != 0) return nullptr;
  // The rows are packed once by a node of their own, every thread taking a share of the panels,
  // where each thread would otherwise pack all of them again for its own columns.
  const bool batched = pmm_batched(w);
  const int64_t rows = batched ? x->ne[1] : ggml_nrows(x), batches = batched ? x->ne[2] * x->ne[3] : 1;
  // (A few rows are packed by each thread for itself: see pmm_few_custom_op.)
  const bool few = pmm_few_rows(rows);
  ggml_tensor* packed = x;
  if (!few) {
    const int64_t floats = batches * ((rows + kPmmMr - 1) / kPmmMr) * pmm_panel_stride(x->ne[0]);
    ggml_tensor* pack_args[1] = {x};
    packed = ggml_custom_4d(ctx, GGML_TYPE_F32, floats, 1, 1, 1, pack_args, 1, pmm_pack_op, GGML_N_TASKS_MAX,
                            batched ? reinterpret_cast<void*>(std::uintptr_t{1}) : nullptr);
  }
  void* userdata = pmm_userdata(residual != nullptr ? alpha : 1.0f, silu);
  ggml_tensor* args[4] = {w, packed, bias, residual};
  const int n_args = residual != nullptr ? 4 : bias != nullptr ? 3 : 2;
  return ggml_custom_4d(ctx, GGML_TYPE_F32, w->ne[1], x->ne[1], x->ne[2], x->ne[3], args, n_args,
                        few ? pmm_few_custom_op : pmm_custom_op, GGML_N_TASKS_MAX, userdata);
#else
  (void)ctx, (void)w, (void)x, (void)bias, (void)residual, (void)alpha, (void)silu;
  return nullptr;
#endif
}

}  // namespace

bool packed_bias_fits(const ggml_tensor* w, const ggml_tensor* bias) {
  return bias != nullptr && bias->type == GGML_TYPE_F32 && ggml_is_contiguous(bias) && bias->ne[0] == w->ne[1] &&
         ggml_nelements(bias) == w->ne[1];
}

bool residual_fits(const ggml_tensor* w, const ggml_tensor* x, const ggml_tensor* residual) {
  // The residual is read where the sums are stored: the result's own layout.
  return residual->type == GGML_TYPE_F32 && ggml_is_contiguous(residual) && residual->ne[0] == w->ne[1] &&
         residual->ne[1] == x->ne[1] && residual->ne[2] == x->ne[2] && residual->ne[3] == x->ne[3];
}

ggml_tensor* few_row_product_node(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x, ggml_tensor* bias,
                                  ggml_tensor* residual, ggml_custom_op_t fun) {
  if (bias != nullptr && !packed_bias_fits(w, bias)) return nullptr;
  if (residual != nullptr && !residual_fits(w, x, residual)) return nullptr;
  ggml_tensor* args[4] = {w, x, bias, residual};
  const int n_args = residual != nullptr ? 4 : bias != nullptr ? 3 : 2;
  return ggml_custom_4d(ctx, GGML_TYPE_F32, w->ne[1], x->ne[1], x->ne[2], x->ne[3], args, n_args, fun,
                        GGML_N_TASKS_MAX, nullptr);
}

ggml_tensor* packed_linear(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x, ggml_tensor* bias) {
  if (w->ne[2] != 1 || w->ne[3] != 1) return nullptr;
  if (bias != nullptr && !packed_bias_fits(w, bias)) return nullptr;
  return packed_node(ctx, w, x, bias);
}

ggml_tensor* packed_linear_residual(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x, ggml_tensor* bias,
                                    ggml_tensor* residual, float alpha) {
  if (w->ne[2] != 1 || w->ne[3] != 1) return nullptr;
  if (bias != nullptr && !packed_bias_fits(w, bias)) return nullptr;
  if (!residual_fits(w, x, residual)) return nullptr;
  return packed_node(ctx, w, x, bias, residual, alpha);
}

ggml_tensor* packed_linear_silu(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x, ggml_tensor* bias) {
  if (w->ne[2] != 1 || w->ne[3] != 1) return nullptr;
  if (bias != nullptr && !packed_bias_fits(w, bias)) return nullptr;
  return packed_node(ctx, w, x, bias, nullptr, 1.0f, /*silu=*/true);
}

ggml_tensor* packed_mul_mat(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x) {
  return packed_node(ctx, w, x, nullptr);
}

int64_t packed_panel_rows() { return kPmmMr; }

int64_t packed_panels_floats(int64_t in, int64_t rows, int64_t batches) {
#if VELTO_PMM_X86
  return batches * ((rows + kPmmMr - 1) / kPmmMr) * pmm_panel_stride(in);
#else
  (void)in, (void)rows, (void)batches;
  return 0;
#endif
}

void pack_panel(const float* rows, int64_t n_rows, int64_t in, float* dst) {
#if VELTO_PMM_X86
  const PmmRows view{reinterpret_cast<const char*>(rows),
                     std::max<int64_t>(n_rows, 1),
                     1,
                     static_cast<size_t>(in) * sizeof(float),
                     0,
                     0};
  pmm_pack_rows(view, n_rows, 0, kPmmMr, 0, in, dst);
#else
  (void)rows, (void)n_rows, (void)in, (void)dst;
#endif
}

bool packed_few_rows_kernel(int64_t rows) {
#if VELTO_PMM_X86
  return packed_matmul_supported() && pmm_few_rows(rows);
#else
  (void)rows;
  return false;
#endif
}

bool packed_panels_fit(const ggml_tensor* w, int64_t n1, int64_t n2, int64_t n3) {
#if VELTO_PMM_X86
  if (!pmm_weight_readable(w)) return false;
  if (n2 % w->ne[2] != 0 || n3 % w->ne[3] != 0) return false;
  // One product over every row is packed as a single run of panels; per batch, each batch's rows
  // start a panel of their own. The few-row kernel reads the rows themselves.
  if (!pmm_batched(w) && (n2 != 1 || n3 != 1)) return false;
  return !pmm_few_rows(n1);
#else
  (void)w, (void)n1, (void)n2, (void)n3;
  return false;
#endif
}

ggml_tensor* packed_mul_mat_panels(ggml_context* ctx, ggml_tensor* w, ggml_tensor* panels, int64_t n1, int64_t n2,
                                   int64_t n3) {
#if VELTO_PMM_X86
  if (!packed_panels_fit(w, n1, n2, n3) || panels->type != GGML_TYPE_F32 || !ggml_is_contiguous(panels) ||
      ggml_nelements(panels) != packed_panels_floats(w->ne[0], n1, n2 * n3)) {
    return nullptr;
  }
  ggml_tensor* args[2] = {w, panels};
  return ggml_custom_4d(ctx, GGML_TYPE_F32, w->ne[1], n1, n2, n3, args, 2, pmm_custom_op, GGML_N_TASKS_MAX,
                        pmm_userdata(1.0f, false));
#else
  (void)ctx, (void)w, (void)panels, (void)n1, (void)n2, (void)n3;
  return nullptr;
#endif
}

}  // namespace transcribe
