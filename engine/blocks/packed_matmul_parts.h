#pragma once
// The pieces the packed product's kernels share (packed_matmul.cpp for many rows,
// packed_few_rows.cpp for a streaming chunk's few): tile sizes, the weight formats and their
// loads, the store of a tile's sums, and the chunk counters of a node. Not for use elsewhere.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>

#include <ggml.h>

#include "engine/blocks/avx2_exp.h"
#include "engine/blocks/dequant_q5_k.h"

#if defined(__x86_64__) && defined(__GNUC__)
#include "engine/blocks/x86_intrinsics.h"
#define VELTO_PMM_X86 1
#endif

namespace transcribe::pmm {

// Register tile: kPmmMr input rows x kPmmNr output columns (12 ymm accumulators).
constexpr int64_t kPmmMr = 6;
constexpr int64_t kPmmNr = 16;
// Cache blocks: a packed weight micro-panel (kPmmKc x kPmmNr floats, 16 KiB) stays in L1 while the
// packed input block (kPmmMc x kPmmKc, 72 KiB) stays in L2; so does the weight block a thread
// packs at once (kPmmKc x kPmmNc, 512 KiB at most), which every row block reads back (a block of
// 1 MiB, the whole L2 of many cores, was read back from L3: products on one thread ran slower).
constexpr int64_t kPmmKc = 256;
constexpr int64_t kPmmMc = 72;
constexpr int64_t kPmmNc = 512;

// Rows of the input: row r of a [in, n1, n2, n3] view with arbitrary byte strides between rows.
struct PmmRows {
  const char* base;
  int64_t ne1, ne2;
  size_t nb1, nb2, nb3;
  const float* row(int64_t r) const {
    const int64_t i1 = r % ne1, i23 = r / ne1;
    const int64_t i2 = i23 % ne2, i3 = i23 / ne2;
    return reinterpret_cast<const float*>(base + i1 * nb1 + i2 * nb2 + i3 * nb3);
  }
};

// The weight formats the product reads: F32, F16 and BF16 (widened as panels are packed; BF16 is
// the high half of an F32, so widening is exact), Q8_0 (dequantized as panels are packed: 32
// int8 values and one F16 scale a block, ggml's layout) and any other type ggml can dequantize
// (the K-quants and the rest: whole blocks of a row at a time, by ggml's own routine).
enum class PmmKind { kF32, kF16, kBF16, kQ8, kDequant };
struct PmmQ8Block {
  uint16_t d;
  int8_t qs[32];
};
static_assert(sizeof(PmmQ8Block) == 34, "ggml's Q8_0 block");

// A kDequant weight as the kernels read it, handed to them where the other formats hand over
// the weight's data. A k block of the product starts at a multiple of kPmmKc and spans whole
// quant blocks (packed_node takes only types whose block divides kPmmKc and the rows), so a row's
// values are always dequantized a whole number of blocks at once, from a block's start.
struct PmmDequant {
  const char* data;
  size_t row_bytes;    // from one weight row (output column) to the next
  size_t block_bytes;  // one quant block
  int64_t block;       // values a block
  ggml_to_float_t to_float;  // ggml's routine for the type, or dequant_q5_k for Q5_K

  // Values [k0, k0 + n) of row o into dst (k0 and n multiples of `block`).
  void row(int64_t o, int64_t k0, int64_t n, float* dst) const {
    to_float(data + o * static_cast<int64_t>(row_bytes) + k0 / block * static_cast<int64_t>(block_bytes), dst, n);
  }
};

// True when this CPU runs the AVX-512 tiles (and the tests have not asked for the AVX2 ones).
bool pmm_have_avx512();

#if VELTO_PMM_X86

__attribute__((target("avx2,fma,f16c"))) inline void pmm_transpose8(__m256 r[8]) {
  const __m256 t0 = _mm256_unpacklo_ps(r[0], r[1]), t1 = _mm256_unpackhi_ps(r[0], r[1]);
  const __m256 t2 = _mm256_unpacklo_ps(r[2], r[3]), t3 = _mm256_unpackhi_ps(r[2], r[3]);
  const __m256 t4 = _mm256_unpacklo_ps(r[4], r[5]), t5 = _mm256_unpackhi_ps(r[4], r[5]);
  const __m256 t6 = _mm256_unpacklo_ps(r[6], r[7]), t7 = _mm256_unpackhi_ps(r[6], r[7]);
  const __m256 s0 = _mm256_shuffle_ps(t0, t2, 0x44), s1 = _mm256_shuffle_ps(t0, t2, 0xEE);
  const __m256 s2 = _mm256_shuffle_ps(t1, t3, 0x44), s3 = _mm256_shuffle_ps(t1, t3, 0xEE);
  const __m256 s4 = _mm256_shuffle_ps(t4, t6, 0x44), s5 = _mm256_shuffle_ps(t4, t6, 0xEE);
  const __m256 s6 = _mm256_shuffle_ps(t5, t7, 0x44), s7 = _mm256_shuffle_ps(t5, t7, 0xEE);
  r[0] = _mm256_permute2f128_ps(s0, s4, 0x20);
  r[1] = _mm256_permute2f128_ps(s1, s5, 0x20);
  r[2] = _mm256_permute2f128_ps(s2, s6, 0x20);
  r[3] = _mm256_permute2f128_ps(s3, s7, 0x20);
  r[4] = _mm256_permute2f128_ps(s0, s4, 0x31);
  r[5] = _mm256_permute2f128_ps(s1, s5, 0x31);
  r[6] = _mm256_permute2f128_ps(s2, s6, 0x31);
  r[7] = _mm256_permute2f128_ps(s3, s7, 0x31);
}

// Eight weights of row o from column k (k a multiple of 8 for Q8_0, so they share a block); ldw
// counts elements for F32 and F16, blocks for Q8_0. (kDequant weights are read a row at a time.)
template <PmmKind kKind>
__attribute__((target("avx2,fma,f16c"))) inline __m256 pmm_load8(const void* w, int64_t ldw, int64_t o, int64_t k) {
  if constexpr (kKind == PmmKind::kF16) {
    const uint16_t* p = static_cast<const uint16_t*>(w) + o * ldw + k;
    return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
  } else if constexpr (kKind == PmmKind::kBF16) {
    const uint16_t* p = static_cast<const uint16_t*>(w) + o * ldw + k;
    const __m256i wide = _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    return _mm256_castsi256_ps(_mm256_slli_epi32(wide, 16));
  } else if constexpr (kKind == PmmKind::kQ8) {
    const PmmQ8Block& b = static_cast<const PmmQ8Block*>(w)[o * ldw + k / 32];
    const __m128i q = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(b.qs + k % 32));
    return _mm256_mul_ps(_mm256_set1_ps(_cvtsh_ss(b.d)), _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(q)));
  } else {
    return _mm256_loadu_ps(static_cast<const float*>(w) + o * ldw + k);
  }
}

template <PmmKind kKind>
__attribute__((target("avx2,fma,f16c"))) inline float pmm_load1(const void* w, int64_t ldw, int64_t o, int64_t k) {
  if constexpr (kKind == PmmKind::kF16) {
    return _cvtsh_ss(static_cast<const uint16_t*>(w)[o * ldw + k]);
  } else if constexpr (kKind == PmmKind::kBF16) {
    const uint32_t bits = uint32_t{static_cast<const uint16_t*>(w)[o * ldw + k]} << 16;
    float v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
  } else if constexpr (kKind == PmmKind::kQ8) {
    const PmmQ8Block& b = static_cast<const PmmQ8Block*>(w)[o * ldw + k / 32];
    return _cvtsh_ss(b.d) * static_cast<float>(b.qs[k % 32]);
  } else {
    return static_cast<const float*>(w)[o * ldw + k];
  }
}

// What the last k block adds to a tile's sums as it stores them, in the order separate nodes would
// take: + bias (one value per column), then residual + alpha · that (a residual connection) or
// SiLU of it (a feed-forward's activation; never both).
struct PmmStore {
  const float* bias = nullptr;      // at the tile's first column
  const float* residual = nullptr;  // at the tile's first element, its rows ldc apart as c's
  float alpha = 1.0f;
  bool silu = false;

  // The same store `rows` rows and `cols` columns further on.
  PmmStore at(int64_t rows, int64_t cols, int64_t ldc) const {
    return {bias != nullptr ? bias + cols : nullptr, residual != nullptr ? residual + rows * ldc + cols : nullptr,
            alpha, silu};
  }
  float finish(float v, int64_t i, int64_t j, int64_t ldc) const;
};

__attribute__((target("avx2,fma,f16c"))) inline __m256 pmm_finish8(__m256 v, const PmmStore& st, int64_t i, int64_t j,
                                                                   int64_t ldc) {
  if (st.bias != nullptr) v = _mm256_add_ps(v, _mm256_loadu_ps(st.bias + j));
  if (st.silu) return silu8(v);
  if (st.residual == nullptr) return v;
  return _mm256_add_ps(_mm256_loadu_ps(st.residual + i * ldc + j), _mm256_mul_ps(v, _mm256_set1_ps(st.alpha)));
}

// The vector path's activation of one value, so that tiles at an edge, which store their sums one
// by one, give the same bits.
__attribute__((target("avx2,fma,f16c"))) inline float pmm_silu1(float v) {
  return _mm256_cvtss_f32(silu8(_mm256_set1_ps(v)));
}

inline float PmmStore::finish(float v, int64_t i, int64_t j, int64_t ldc) const {
  if (bias != nullptr) v += bias[j];
  if (silu) return pmm_silu1(v);
  return residual != nullptr ? residual[i * ldc + j] + v * alpha : v;
}

__attribute__((target("avx512f"))) inline __m512 pmm_finish16(__m512 v, const PmmStore& st, int64_t i, int64_t j,
                                                              int64_t ldc) {
  if (st.bias != nullptr) v = _mm512_add_ps(v, _mm512_loadu_ps(st.bias + j));
  if (st.silu) return silu16(v);
  if (st.residual == nullptr) return v;
  return _mm512_add_ps(_mm512_loadu_ps(st.residual + i * ldc + j), _mm512_mul_ps(v, _mm512_set1_ps(st.alpha)));
}

// Two counters of a product node's own, in the node's parameters after ggml's custom-op record:
// the next chunk to claim, and the threads done with the node. The last thread done sets both
// back to 0 for the node's next run (every thread has made its last claim by then, and the next
// run starts only after the graph's barrier).
struct PmmCustomRecord {  // the layout of ggml's custom-op record at the start of the parameters
  ggml_custom_op_t fun;
  int n_tasks;
  void* userdata;
};
constexpr size_t kPmmCounterSlot = 8;
static_assert(sizeof(PmmCustomRecord) <= kPmmCounterSlot * sizeof(int32_t), "the counters would overlap the record");
static_assert((kPmmCounterSlot + 2) * sizeof(int32_t) <= GGML_MAX_OP_PARAMS, "no room for the chunk counters");

class PmmClaims {
 public:
  explicit PmmClaims(ggml_tensor* node)
      : next_(node->op_params[kPmmCounterSlot]), done_(node->op_params[kPmmCounterSlot + 1]) {}
  int64_t claim() { return next_.fetch_add(1, std::memory_order_relaxed); }
  void finish(int nth) {
    if (done_.fetch_add(1, std::memory_order_acq_rel) + 1 == nth) {
      next_.store(0, std::memory_order_relaxed);
      done_.store(0, std::memory_order_release);
    }
  }

 private:
  std::atomic_ref<int32_t> next_, done_;
};

// A linear layer's residual connection or activation rides in the node: src[3] the residual, the
// userdata's low 32 bits alpha (none: 1), bit 32 the SiLU.
constexpr uint64_t kPmmSiluBit = uint64_t{1} << 32;

inline void* pmm_userdata(float alpha, bool silu) {
  uint32_t bits = 0;
  std::memcpy(&bits, &alpha, sizeof bits);
  const uint64_t word = (alpha == 1.0f ? 0 : bits) | (silu ? kPmmSiluBit : 0);
  void* userdata = nullptr;
  std::memcpy(&userdata, &word, sizeof word);
  return userdata;
}

inline float pmm_alpha(void* userdata) {
  uint64_t word = 0;
  std::memcpy(&word, &userdata, sizeof word);
  const auto bits = static_cast<uint32_t>(word);
  float alpha = 1.0f;
  if (bits != 0) std::memcpy(&alpha, &bits, sizeof alpha);
  return alpha;
}

inline bool pmm_silu(void* userdata) {
  uint64_t word = 0;
  std::memcpy(&word, &userdata, sizeof word);
  return (word & kPmmSiluBit) != 0;
}

// Whether a weight with batches pairs each with a batch of x (a product per batch) rather than
// serving every row.
inline bool pmm_batched(const ggml_tensor* w) { return w->ne[2] != 1 || w->ne[3] != 1; }

// A product node's operands as the kernels read them: src[0] the weight (a weight per batch
// broadcasts over the result's batches as in ggml_mul_mat), src[2] the bias, src[3] the residual,
// the userdata's bits alpha; src[1] the rows, as each kernel has them.
struct PmmProduct {
  const ggml_tensor* w;
  PmmKind kind;
  int64_t ldw;  // elements (F32, F16) or blocks (Q8_0, kDequant) from one weight row to the next
  int64_t in, out;
  bool batched;
  int64_t batches, rows;  // products, and rows of each
  PmmStore st;            // a linear layer's terms (none for a weight per batch)
  float* c;

  PmmProduct(ggml_tensor* dst, void* userdata)
      : w(dst->src[0]),
        kind(w->type == GGML_TYPE_F16    ? PmmKind::kF16
             : w->type == GGML_TYPE_BF16 ? PmmKind::kBF16
             : w->type == GGML_TYPE_Q8_0 ? PmmKind::kQ8
             : w->type == GGML_TYPE_F32  ? PmmKind::kF32
                                         : PmmKind::kDequant),
        ldw(static_cast<int64_t>(w->nb[1] / ggml_type_size(w->type))),
        in(w->ne[0]),
        out(w->ne[1]),
        batched(pmm_batched(w)),
        batches(batched ? dst->ne[2] * dst->ne[3] : 1),
        rows(batched ? dst->ne[1] : ggml_nrows(dst)),
        c(static_cast<float*>(dst->data)),
        ne2_(std::max<int64_t>(dst->ne[2], 1)),
        r2_(batched ? dst->ne[2] / w->ne[2] : 1),
        r3_(batched ? dst->ne[3] / w->ne[3] : 1) {
    if (!batched) {
      st = {dst->src[2] != nullptr ? static_cast<const float*>(dst->src[2]->data) : nullptr,
            dst->src[3] != nullptr ? static_cast<const float*>(dst->src[3]->data) : nullptr, pmm_alpha(userdata),
            pmm_silu(userdata)};
    }
  }
  // Product b's weight and result.
  const void* weight(int64_t b) const {
    if (!batched) return w->data;
    const int64_t i2 = b % ne2_, i3 = b / ne2_;
    return static_cast<const char*>(w->data) + i2 / r2_ * w->nb[2] + i3 / r3_ * w->nb[3];
  }
  float* result(int64_t b) const { return c + b * rows * out; }
  // What the kernels take as product b's weight: its data, or for a kDequant weight `rows`, set
  // up to read it.
  const void* weight_for(int64_t b, PmmDequant& dequant) const {
    if (kind != PmmKind::kDequant) return weight(b);
    const ggml_to_float_t to_float =
        w->type == GGML_TYPE_Q5_K ? q5_k_to_float() : ggml_get_type_traits(w->type)->to_float;
    dequant = {static_cast<const char*>(weight(b)), w->nb[1], ggml_type_size(w->type), ggml_blck_size(w->type),
               to_float};
    return &dequant;
  }

 private:
  int64_t ne2_, r2_, r3_;
};

// The few-row product (packed_few_rows.cpp): products of at most kPmmFewMaxRows rows per batch,
// where the CPU runs the AVX-512 tiles, lay their rows in the lanes of the vectors and broadcast
// the weights, so a weight is only widened, never transposed, and every sum comes out as the
// many-row kernel's does, bit for bit.
inline constexpr int64_t kPmmFewMaxRows = 48;
bool pmm_few_rows(int64_t rows);
// Floats of the few-row packing of `batches` x `rows` rows of `in` values.
int64_t pmm_few_pack_floats(int64_t rows, int64_t in, int64_t batches);
// The product node's function: src[1] is x itself.
void pmm_few_custom_op(ggml_tensor* dst, int ith, int nth, void* userdata);

#endif  // VELTO_PMM_X86

}  // namespace transcribe::pmm
