#include "engine/blocks/decode_attention.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "engine/blocks/cpu_features.h"
#include "engine/blocks/op_chunks.h"
#include "engine/blocks/packed_matmul.h"
#include "engine/blocks/softmax_rows.h"

#if defined(__x86_64__) && defined(__GNUC__)
#include "engine/blocks/x86_intrinsics.h"
#define VELTO_DECODE_ATTN_X86 1
#endif

namespace transcribe {

namespace {

#if VELTO_DECODE_ATTN_X86

// Lane j of the result holds the sum of a[j]'s eight lanes.
__attribute__((target("avx2,fma"))) inline __m256 da_hsum8x8(const __m256* a) {
  const __m256 s0123 = _mm256_hadd_ps(_mm256_hadd_ps(a[0], a[1]), _mm256_hadd_ps(a[2], a[3]));
  const __m256 s4567 = _mm256_hadd_ps(_mm256_hadd_ps(a[4], a[5]), _mm256_hadd_ps(a[6], a[7]));
  return _mm256_add_ps(_mm256_permute2f128_ps(s0123, s4567, 0x20), _mm256_permute2f128_ps(s0123, s4567, 0x31));
}

constexpr int kDaKeys = 8;            // keys scored together
constexpr uint16_t kDaF16MinusInf = 0xFC00;
// How many keys ahead a head's key and value rows are fetched. A cache row holds every head, so
// one head's rows are short pieces a row's width apart, a stream the hardware prefetcher follows
// poorly: 28 layers' attention over 256 keys took 6-8 ms on one thread without, 5 with.
constexpr int64_t kDaAheadKeys = 32;

// Into the second-level cache: a thread that takes every head has a sweep's rows of all of them
// in flight, more than the first level holds (on one thread, 30 layers over 2300 keys took 34 ms
// fetched to the first level and 25 to the second).
inline void da_prefetch(const char* p, int64_t bytes) {
  for (int64_t at = 0; at < bytes; at += 64) _mm_prefetch(p + at, _MM_HINT_T1);
}

struct DaHead {
  const float* q;        // padded to a multiple of 8 values
  const uint16_t* mask;  // the head's mask row, or null
  float* scores;         // the scores of the keys from the piece's first
  float* out;            // D_v values
};

// One KV head's query heads (of one or a few queries) of one lane over one piece of the keys.
struct DaTask {
  const char* k;  // the head's first key row
  const char* v;
  // The mask rows the task's heads read, one a query, when all heads of a query share theirs;
  // else null.
  const uint16_t* const* shared_masks;
  int64_t n_shared_masks;
  DaHead* heads;
  int64_t first;      // the piece's first key
  int64_t fetch_end;  // rows are fetched ahead up to here
};

// Scores of eight keys for one query. The keys are interleaved by eight values: the first eight
// values of every key, then the next eight, so every load is an offset from one pointer, and
// there is one accumulator per key, reduced together, so no key pays a horizontal sum of its own.
__attribute__((target("avx2,fma,f16c"))) __m256 da_score8(const float* q, const float* keys, int64_t Dp) {
  __m256 acc[kDaKeys];
#pragma GCC unroll 8
  for (int j = 0; j < kDaKeys; ++j) acc[j] = _mm256_setzero_ps();
  for (int64_t i = 0; i < Dp; i += 8, keys += 8 * kDaKeys) {
    const __m256 qv = _mm256_loadu_ps(q + i);
#pragma GCC unroll 8
    for (int j = 0; j < kDaKeys; ++j) acc[j] = _mm256_fmadd_ps(qv, _mm256_loadu_ps(keys + 8 * j), acc[j]);
  }
  return da_hsum8x8(acc);
}

template <bool F16>
__attribute__((target("avx2,fma,f16c"))) inline __m256 da_load_t(const char* p, int64_t i) {
  if constexpr (F16) {
    return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(reinterpret_cast<const uint16_t*>(p) + i)));
  } else {
    return _mm256_loadu_ps(reinterpret_cast<const float*>(p) + i);
  }
}

// The first m (≤ 4) floats at x, the lanes beyond them zero.
__attribute__((target("avx2,fma,f16c"))) inline __m128 da_first_floats(const float* x, int m) {
  switch (m) {
    case 1:
      return _mm_load_ss(x);
    case 2:
    case 3: {
      const __m128 pair = _mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(x)));
      return m == 2 ? pair : _mm_insert_ps(pair, _mm_load_ss(x + 2), 0x20);
    }
    case 4:
      return _mm_loadu_ps(x);
    default:
      return _mm_setzero_ps();
  }
}

// The first n (< 8) values at i of a row, the lanes beyond them zero.
template <bool F16>
__attribute__((target("avx2,fma,f16c"))) inline __m256 da_load_part(const char* p, int64_t i, int n) {
  if constexpr (F16) {
    // Loaded in pieces of the row itself: a copy through a buffer costs a failed store
    // forwarding on every key.
    const uint16_t* h = reinterpret_cast<const uint16_t*>(p) + i;
    uint32_t pair = 0;
    __m128i v = _mm_setzero_si128();
    if (n >= 4) v = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(h));
    switch (n) {
      case 1:
        v = _mm_insert_epi16(v, h[0], 0);
        break;
      case 2:
      case 3:
        std::memcpy(&pair, h, sizeof pair);
        v = _mm_cvtsi32_si128(static_cast<int>(pair));
        if (n == 3) v = _mm_insert_epi16(v, h[2], 2);
        break;
      case 5:
        v = _mm_insert_epi16(v, h[4], 4);
        break;
      case 6:
      case 7:
        std::memcpy(&pair, h + 4, sizeof pair);
        v = _mm_insert_epi32(v, static_cast<int>(pair), 2);
        if (n == 7) v = _mm_insert_epi16(v, h[6], 6);
        break;
      default:
        break;
    }
    return _mm256_cvtph_ps(v);
  } else {
    // Not a masked load: this CPU family runs one far slower than the pieces.
    const float* f = reinterpret_cast<const float*>(p) + i;
    if (n <= 4) return _mm256_castps128_ps256(da_first_floats(f, n));
    return _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(f)), da_first_floats(f + 4, n - 4), 1);
  }
}

// Up to this many heads that share a KV head sum their values in one pass: a key's value row is
// read and widened once for the lot. Widening it once per head was what the value sums of a
// long cache spent most of their time on.
constexpr int kDaGroupMax = 4;

// out_g[c0, c0 + 8·NV) (or the `part` values at c0 when PART) = Σ_i w[i][g] · v_{keys[i]} for the G
// heads, added to what they hold when `add`; the sums stay in registers across the keys.
template <int G, int NV, bool F16, bool PART>
__attribute__((target("avx2,fma,f16c"))) void da_group_chunk(const int32_t* keys, const float* w, int64_t n,
                                                             const char* v, int64_t row_bytes, int64_t c0, int part,
                                                             bool add, float* const* out) {
  constexpr int kSlots = PART ? 1 : NV;
  __m256 acc[G][kSlots];
  alignas(32) float last[8] = {};
#pragma GCC unroll 4
  for (int g = 0; g < G; ++g) {
    if constexpr (PART) {
      std::fill(last, last + 8, 0.0f);
      if (add) std::copy(out[g] + c0, out[g] + c0 + part, last);
      acc[g][0] = _mm256_load_ps(last);
    } else {
#pragma GCC unroll 8
      for (int j = 0; j < NV; ++j) acc[g][j] = add ? _mm256_loadu_ps(out[g] + c0 + 8 * j) : _mm256_setzero_ps();
    }
  }
  for (int64_t i = 0; i < n; ++i) {
    const char* row = v + keys[i] * row_bytes;
    __m256 weight[G];
#pragma GCC unroll 4
    for (int g = 0; g < G; ++g) weight[g] = _mm256_broadcast_ss(w + i * kDaGroupMax + g);
    if constexpr (PART) {
      const __m256 x = da_load_part<F16>(row, c0, part);
#pragma GCC unroll 4
      for (int g = 0; g < G; ++g) acc[g][0] = _mm256_fmadd_ps(weight[g], x, acc[g][0]);
    } else {
#pragma GCC unroll 8
      for (int j = 0; j < NV; ++j) {
        const __m256 x = da_load_t<F16>(row, c0 + 8 * j);
#pragma GCC unroll 4
        for (int g = 0; g < G; ++g) acc[g][j] = _mm256_fmadd_ps(weight[g], x, acc[g][j]);
      }
    }
  }
#pragma GCC unroll 4
  for (int g = 0; g < G; ++g) {
    if constexpr (PART) {
      _mm256_store_ps(last, acc[g][0]);
      std::copy(last, last + part, out[g] + c0);
    } else {
#pragma GCC unroll 8
      for (int j = 0; j < NV; ++j) _mm256_storeu_ps(out[g] + c0 + 8 * j, acc[g][j]);
    }
  }
}

std::atomic<bool> da_avx512_allowed{true};

// Whether the kernels below may take AVX-512's registers and widths.
bool da_has_avx512vl() { return cpu_avx512_f_vl_bw() && da_avx512_allowed.load(std::memory_order_relaxed); }

// da_group_chunk's sums sixteen values to a register, on a CPU with AVX-512: twice the values a
// pass, as many registers again, and so a half or a quarter of the passes over the keys, each
// of which broadcast every key's weights and looked up its row again (a step's four heads of a
// KV head took eight passes). Every value gets the same multiply-adds in the same order, so the
// sums have the same bits as through da_group_chunk.
template <int G, int NV, bool F16>
__attribute__((target("avx2,fma,f16c,avx512f"))) void da_group_chunk16(const int32_t* keys, const float* w, int64_t n,
                                                                      const char* v, int64_t row_bytes, int64_t c0,
                                                                      bool add, float* const* out) {
  __m512 acc[G][NV];
#pragma GCC unroll 4
  for (int g = 0; g < G; ++g) {
#pragma GCC unroll 8
    for (int j = 0; j < NV; ++j) acc[g][j] = add ? _mm512_loadu_ps(out[g] + c0 + 16 * j) : _mm512_setzero_ps();
  }
  for (int64_t i = 0; i < n; ++i) {
    const char* row = v + keys[i] * row_bytes;
    __m512 weight[G];
#pragma GCC unroll 4
    for (int g = 0; g < G; ++g) weight[g] = _mm512_set1_ps(w[i * kDaGroupMax + g]);
#pragma GCC unroll 8
    for (int j = 0; j < NV; ++j) {
      __m512 x;
      if constexpr (F16) {
        // The all-ones mask says the same as the plain form, which GCC 12 warns of (its pass-through
        // register is left undefined).
        x = _mm512_maskz_cvtph_ps(0xFFFF, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(
                                              reinterpret_cast<const uint16_t*>(row) + c0 + 16 * j)));
      } else {
        x = _mm512_loadu_ps(reinterpret_cast<const float*>(row) + c0 + 16 * j);
      }
#pragma GCC unroll 4
      for (int g = 0; g < G; ++g) acc[g][j] = _mm512_fmadd_ps(weight[g], x, acc[g][j]);
    }
  }
#pragma GCC unroll 4
  for (int g = 0; g < G; ++g) {
#pragma GCC unroll 8
    for (int j = 0; j < NV; ++j) _mm512_storeu_ps(out[g] + c0 + 16 * j, acc[g][j]);
  }
}

// The value sums of G heads over keys [t0, t0 + n) of a sweep. The keys no head weighs are left
// out, and the value rows kDaAheadKeys ahead are fetched on the way.
template <int G, bool F16>
__attribute__((target("avx2,fma,f16c"))) void da_group_values(const DaHead* heads, const char* v, int64_t row_bytes,
                                                              int64_t t0, int64_t n, const DaTask& task, int64_t Dv,
                                                              bool add, int32_t* keys, float* w) {
  using Chunk = void (*)(const int32_t*, const float*, int64_t, const char*, int64_t, int64_t, int, bool, float* const*);
  // As many vectors per pass as leave registers for the sums, the weights and a value vector.
  constexpr int kNV = G == 1 ? 8 : G == 2 ? 6 : G == 3 ? 4 : 2;
  static constexpr Chunk chunks[] = {nullptr,
                                     da_group_chunk<G, 1, F16, false>,
                                     da_group_chunk<G, 2, F16, false>,
                                     da_group_chunk<G, 3, F16, false>,
                                     da_group_chunk<G, 4, F16, false>,
                                     da_group_chunk<G, 5, F16, false>,
                                     da_group_chunk<G, 6, F16, false>,
                                     da_group_chunk<G, 7, F16, false>,
                                     da_group_chunk<G, 8, F16, false>};
  const int64_t row_data = Dv * static_cast<int64_t>(F16 ? 2 : 4);
  int64_t live = 0;
  for (int64_t t = t0; t < t0 + n; ++t) {
    if (t + kDaAheadKeys < task.fetch_end) da_prefetch(v + (t + kDaAheadKeys) * row_bytes, row_data);
    float sum = 0.0f;
#pragma GCC unroll 4
    for (int g = 0; g < G; ++g) sum += w[live * kDaGroupMax + g] = heads[g].scores[t - task.first];
    // The weights are never negative, so a zero sum is a key no head weighs.
    if (sum == 0.0f) continue;
    keys[live++] = static_cast<int32_t>(t);
  }
  float* out[G];
#pragma GCC unroll 4
  for (int g = 0; g < G; ++g) out[g] = heads[g].out;
  int64_t done = 0;
  if (da_has_avx512vl()) {
    using Chunk16 = void (*)(const int32_t*, const float*, int64_t, const char*, int64_t, int64_t, bool, float* const*);
    // As many registers of sums as leave room for the weights and a value register.
    constexpr int kNV16 = G <= 2 ? 8 : G == 3 ? 6 : 4;
    static constexpr Chunk16 chunks16[] = {
        nullptr, da_group_chunk16<G, 1, F16>, da_group_chunk16<G, 2, F16>, da_group_chunk16<G, 3, F16>,
        da_group_chunk16<G, 4, F16>, da_group_chunk16<G, 5, F16>, da_group_chunk16<G, 6, F16>,
        da_group_chunk16<G, 7, F16>, da_group_chunk16<G, 8, F16>};
    const int64_t wide_vectors = Dv / 16;
    for (int64_t c = 0; c < wide_vectors; c += kNV16) {
      chunks16[std::min<int64_t>(kNV16, wide_vectors - c)](keys, w, live, v, row_bytes, 16 * c, add, out);
    }
    done = 16 * wide_vectors;
  }
  const int64_t vectors = Dv / 8;
  for (int64_t c = done / 8; c < vectors; c += kNV) {
    chunks[std::min<int64_t>(kNV, vectors - c)](keys, w, live, v, row_bytes, 8 * c, 0, add, out);
  }
  if (Dv % 8 != 0) {
    da_group_chunk<G, 0, F16, true>(keys, w, live, v, row_bytes, 8 * vectors, static_cast<int>(Dv % 8), add, out);
  }
}

// The value sums of a task's heads over one sweep's keys, in groups of up to kDaGroupMax heads.
template <bool F16>
void da_task_values(const DaTask& task, int64_t group, int64_t row_bytes, int64_t t0, int64_t n, int64_t Dv, bool add,
                    int32_t* keys, float* w) {
  using Group = void (*)(const DaHead*, const char*, int64_t, int64_t, int64_t, const DaTask&, int64_t, bool, int32_t*,
                         float*);
  static constexpr Group groups[] = {nullptr, da_group_values<1, F16>, da_group_values<2, F16>,
                                     da_group_values<3, F16>, da_group_values<4, F16>};
  for (int64_t g = 0; g < group; g += kDaGroupMax) {
    groups[std::min<int64_t>(kDaGroupMax, group - g)](task.heads + g, task.v, row_bytes, t0, n, task, Dv, add, keys, w);
  }
}

// Keys per sweep: the pieces of the thread's key and value rows in a sweep stay in cache while it
// goes through its heads, and a thread that takes every head reads whole cache rows in order
// instead of one head's short pieces a row's width apart.
int64_t da_sweep_keys(int64_t bytes_per_key) {
  constexpr int64_t kSweepBytes = int64_t{64} << 10;
  return std::clamp<int64_t>(kSweepBytes / std::max<int64_t>(bytes_per_key, 1) / kDaKeys * kDaKeys, kDaKeys, 512);
}

// A run's scores for one head: scaled, the mask added, a hidden key −inf outright (a row of the
// cache not written yet may hold anything), and the run's m keys stored.
__attribute__((target("avx2,fma,f16c"))) inline void da_store_scores(const DaHead& head, __m256 sums, float scale,
                                                                   int64_t t0, int64_t m, int64_t first) {
  __m256 s = _mm256_mul_ps(sums, _mm256_set1_ps(scale));
  if (head.mask != nullptr) {
    alignas(16) uint16_t part[kDaKeys];
    const uint16_t* bits = head.mask + t0;
    if (m < kDaKeys) {
      std::fill(part, part + kDaKeys, kDaF16MinusInf);
      std::copy(bits, bits + m, part);
      bits = part;
    }
    const __m256 mv = _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(bits)));
    const __m256 minus_inf = _mm256_set1_ps(-std::numeric_limits<float>::infinity());
    s = _mm256_blendv_ps(_mm256_add_ps(s, mv), minus_inf, _mm256_cmp_ps(mv, minus_inf, _CMP_EQ_OQ));
  }
  if (m == kDaKeys) {
    _mm256_storeu_ps(head.scores + (t0 - first), s);
  } else {
    alignas(32) float part[kDaKeys];
    _mm256_store_ps(part, s);
    std::copy(part, part + m, head.scores + (t0 - first));
  }
}

// The heads up to which a run is scored straight from the cache rows. A decode step's few heads
// of a KV head gain nothing from the widened copy, which a verify's many heads share.
constexpr int64_t kDaDirectHeads = 4;

// The sums of a run's m keys (m ≤ 8) for G heads straight from the key rows (D a multiple of 8):
// each key vector is widened once, in a register, for every head. A key keeps da_score8's one
// accumulator and order, so its score has the same bits either way; keys past m sum to zero.
// J keys go side by side, so no chain of multiply-adds waits on another, and each query vector
// is loaded once for them.
template <int G, bool F16, int J>
__attribute__((target("avx2,fma,f16c"), always_inline)) inline void da_score_direct_keys(const DaHead* heads,
                                                                                       const char* k0, int64_t nb1,
                                                                                       int64_t m, int64_t D,
                                                                                       __m256 (*sums)[kDaKeys]) {
  for (int64_t j0 = 0; j0 < kDaKeys; j0 += J) {
    __m256 acc[J][G];
#pragma GCC unroll 4
    for (int j = 0; j < J; ++j) {
#pragma GCC unroll 4
      for (int g = 0; g < G; ++g) acc[j][g] = _mm256_setzero_ps();
    }
    const int64_t here = std::clamp<int64_t>(m - j0, 0, J);
    const char* row = k0 + j0 * nb1;
    if (here == J) {
      for (int64_t i = 0; i < D; i += 8) {
        __m256 qv[G];
#pragma GCC unroll 4
        for (int g = 0; g < G; ++g) qv[g] = _mm256_loadu_ps(heads[g].q + i);
#pragma GCC unroll 4
        for (int j = 0; j < J; ++j) {
          const __m256 kv = da_load_t<F16>(row + j * nb1, i);
#pragma GCC unroll 4
          for (int g = 0; g < G; ++g) acc[j][g] = _mm256_fmadd_ps(qv[g], kv, acc[j][g]);
        }
      }
    } else {
      for (int64_t j = 0; j < here; ++j) {
        for (int64_t i = 0; i < D; i += 8) {
          const __m256 kv = da_load_t<F16>(row + j * nb1, i);
#pragma GCC unroll 4
          for (int g = 0; g < G; ++g) acc[j][g] = _mm256_fmadd_ps(_mm256_loadu_ps(heads[g].q + i), kv, acc[j][g]);
        }
      }
    }
#pragma GCC unroll 4
    for (int j = 0; j < J; ++j) {
#pragma GCC unroll 4
      for (int g = 0; g < G; ++g) sums[g][j0 + j] = acc[j][g];
    }
  }
}

// Sixteen vector registers hold the sums of four keys for up to two heads, or of two for more.
template <int G, bool F16>
__attribute__((target("avx2,fma,f16c"))) void da_score_direct(const DaHead* heads, const char* k0, int64_t nb1,
                                                              int64_t m, int64_t D, __m256 (*sums)[kDaKeys]) {
  da_score_direct_keys<G, F16, G <= 2 ? 4 : 2>(heads, k0, nb1, m, D, sums);
}

// AVX-512's 32 registers hold four keys' sums for four heads beside their query vectors (a step's
// four heads of a KV head on one thread, 30 layers over 2,270 keys: 32-37 ms with two keys, 27
// with four). The same multiply-adds as da_score_direct, so the same bits.
template <int G, bool F16>
__attribute__((target("avx2,fma,f16c,avx512f,avx512vl"))) void da_score_direct32(const DaHead* heads, const char* k0,
                                                                                int64_t nb1, int64_t m, int64_t D,
                                                                                __m256 (*sums)[kDaKeys]) {
  da_score_direct_keys<G, F16, 4>(heads, k0, nb1, m, D, sums);
}

// The scores of keys [t_begin, t_end) (t_end ≤ the view's keys) for the task's heads, eight at a
// time. A run short of eight goes through the same eight-key sum as a whole one, and a few heads'
// sums straight from the rows are the widened copy's to the bit, so a key's score is the same
// wherever the run ends and whichever queries come with it: a verify's queries see more keys than
// a step's, and each query's scores must be its step's.
__attribute__((target("avx2,fma,f16c"))) void da_score_keys(const DaTask& task, int64_t group, int64_t t_begin,
                                                            int64_t t_end, const ggml_tensor* k, int64_t Dp,
                                                            float scale, float* krows) {
  const int64_t D = k->ne[0];
  const bool k16 = k->type == GGML_TYPE_F16;
  for (int64_t t0 = t_begin; t0 < t_end; t0 += kDaKeys) {
    const int64_t m = std::min<int64_t>(kDaKeys, t_end - t0);
    // Keys the mask hides from every head of the task are neither read nor scored.
    bool hidden = task.shared_masks != nullptr;
    for (int64_t r = 0; hidden && r < task.n_shared_masks; ++r) {
      for (int64_t j = 0; hidden && j < m; ++j) hidden = task.shared_masks[r][t0 + j] == kDaF16MinusInf;
    }
    if (hidden) {
      for (int64_t g = 0; g < group; ++g) {
        float* scores = task.heads[g].scores + (t0 - task.first);
        std::fill(scores, scores + m, -std::numeric_limits<float>::infinity());
      }
      continue;
    }
    for (int64_t j = 0; j < kDaKeys && t0 + kDaAheadKeys + j < task.fetch_end; ++j) {
      da_prefetch(task.k + (t0 + kDaAheadKeys + j) * k->nb[1], D * static_cast<int64_t>(ggml_type_size(k->type)));
    }
    if (group <= kDaDirectHeads && D % 8 == 0) {
      using Direct = void (*)(const DaHead*, const char*, int64_t, int64_t, int64_t, __m256(*)[kDaKeys]);
      // By key type, then with AVX-512's registers or without.
      static constexpr Direct direct[2][2][kDaDirectHeads + 1] = {
          {{nullptr, da_score_direct<1, false>, da_score_direct<2, false>, da_score_direct<3, false>,
            da_score_direct<4, false>},
           {nullptr, da_score_direct32<1, false>, da_score_direct32<2, false>, da_score_direct32<3, false>,
            da_score_direct32<4, false>}},
          {{nullptr, da_score_direct<1, true>, da_score_direct<2, true>, da_score_direct<3, true>,
            da_score_direct<4, true>},
           {nullptr, da_score_direct32<1, true>, da_score_direct32<2, true>, da_score_direct32<3, true>,
            da_score_direct32<4, true>}}};
      __m256 sums[kDaDirectHeads][kDaKeys];
      direct[k16 ? 1 : 0][da_has_avx512vl() ? 1 : 0][group](task.heads, task.k + t0 * k->nb[1],
                                                            static_cast<int64_t>(k->nb[1]), m, D, sums);
      for (int64_t g = 0; g < group; ++g) da_store_scores(task.heads[g], da_hsum8x8(sums[g]), scale, t0, m, task.first);
      continue;
    }
    // The run's keys widened (F16) or copied into eight-value pieces (da_score8's order); the
    // rows past a short run keep what they held, as their sums are not kept, and the padding past
    // D stays zero.
    for (int64_t j = 0; j < m; ++j) {
      const char* src = task.k + (t0 + j) * k->nb[1];
      float* dst = krows + 8 * j;
      int64_t i = 0;
      if (k16) {
        const auto* half = reinterpret_cast<const uint16_t*>(src);
        for (; i + 8 <= D; i += 8) {
          _mm256_storeu_ps(dst + i * kDaKeys,
                           _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(half + i))));
        }
        for (; i < D; ++i) dst[i / 8 * 8 * kDaKeys + i % 8] = _cvtsh_ss(half[i]);
      } else {
        const auto* f = reinterpret_cast<const float*>(src);
        for (; i + 8 <= D; i += 8) _mm256_storeu_ps(dst + i * kDaKeys, _mm256_loadu_ps(f + i));
        for (; i < D; ++i) dst[i / 8 * 8 * kDaKeys + i % 8] = f[i];
      }
    }
    for (int64_t g = 0; g < group; ++g) {
      da_store_scores(task.heads[g], da_score8(task.heads[g].q, krows, Dp), scale, t0, m, task.first);
    }
  }
}

// Keys per piece of a lane's keys. The pieces are fixed by the key positions alone, so the
// result does not change with the thread count, the lanes beside it or the view's length: the
// keys past those written are hidden by the mask, and a piece of hidden keys weighs nothing.
constexpr int64_t kDaPieceKeys = 64;
static_assert(kDaPieceKeys % kDaKeys == 0);

// Which queries, KV heads and keys of a lane one call of da_piece takes.
struct DaRange {
  int64_t l;
  int64_t q0, q1;    // queries
  int64_t hk0, hk1;  // KV heads
  int64_t first, end, fetch_end;
};

// The keys [first, end) of one lane for queries [q0, q1) of the query heads of KV heads
// [hk0, hk1): softmax and value sums of the piece. The piece's normalised sums go to `out` rows
// (query i's head h at out + (i · H + h) · out_stride), followed by the log of the softmax's sum
// when `log_sums`: the pieces of a lane are joined after.
__attribute__((target("avx2,fma,f16c"))) void da_piece(const ggml_tensor* q, const ggml_tensor* k,
                                                       const ggml_tensor* v, const ggml_tensor* mask, float scale,
                                                       const DaRange& r, char* out, int64_t out_stride, bool log_sums) {
  const int64_t l = r.l, hk0 = r.hk0, hk1 = r.hk1, first = r.first, fetch_end = r.fetch_end;
  const int64_t group = q->ne[2] / k->ne[2], n_qs = r.q1 - r.q0;
  // A task's heads: the group of each of its queries in turn.
  const int64_t task_heads = group * n_qs;
  const int64_t D = q->ne[0], Dv = v->ne[0], H = (hk1 - hk0) * task_heads;
  const int64_t n = std::max<int64_t>(r.end - first, 0);
  const bool v16 = v->type == GGML_TYPE_F16;
  // Key rows are widened or copied into pieces of eight values, Dp in all, whose padding stays
  // zero, as does the padded copy of each query.
  const int64_t Dp = (D + 7) / 8 * 8;
  thread_local std::vector<float> scores, krows, qpad, log_sum;
  thread_local std::vector<DaHead> heads;
  thread_local std::vector<DaTask> plan;
  thread_local std::vector<int32_t> live_keys;
  thread_local std::vector<float> live_weights;
  thread_local std::vector<const uint16_t*> query_masks;
  scores.resize(static_cast<size_t>(H * std::max<int64_t>(n, 1)));
  krows.assign(static_cast<size_t>(kDaKeys * Dp), 0.0f);
  qpad.assign(static_cast<size_t>(H * Dp), 0.0f);
  log_sum.resize(static_cast<size_t>(H));
  heads.resize(static_cast<size_t>(H));
  plan.resize(static_cast<size_t>(hk1 - hk0));
  const int64_t lk = k->ne[3] == 1 ? 0 : l;
  auto mask_row = [&](int64_t qi, int64_t h) -> const uint16_t* {
    return reinterpret_cast<const uint16_t*>(static_cast<const char*>(mask->data) + qi * mask->nb[1] +
                                             (h % mask->ne[2]) * mask->nb[2] + (l % mask->ne[3]) * mask->nb[3]);
  };
  // The mask rows may differ between the heads of a query only when it has a row per head.
  const bool shared = mask != nullptr && mask->ne[2] == 1;
  query_masks.clear();
  for (int64_t qi = r.q0; shared && qi < r.q1; ++qi) query_masks.push_back(mask_row(qi, 0));
  const int64_t all_heads = q->ne[2];
  for (int64_t hk = hk0; hk < hk1; ++hk) {
    DaTask& t = plan[static_cast<size_t>(hk - hk0)];
    t.k = static_cast<const char*>(k->data) + hk * k->nb[2] + lk * k->nb[3];
    t.v = static_cast<const char*>(v->data) + hk * v->nb[2] + lk * v->nb[3];
    t.heads = heads.data() + (hk - hk0) * task_heads;
    t.shared_masks = shared ? query_masks.data() : nullptr;
    t.n_shared_masks = shared ? n_qs : 0;
    t.first = first;
    t.fetch_end = fetch_end;
    for (int64_t qi = r.q0; qi < r.q1; ++qi) {
      for (int64_t g = 0; g < group; ++g) {
        // The head, and its place here.
        const int64_t h = hk * group + g, i = (hk - hk0) * task_heads + (qi - r.q0) * group + g;
        DaHead& head = heads[static_cast<size_t>(i)];
        const auto* qh = reinterpret_cast<const float*>(static_cast<const char*>(q->data) + qi * q->nb[1] +
                                                        h * q->nb[2] + l * q->nb[3]);
        std::copy(qh, qh + D, qpad.data() + i * Dp);
        head.q = qpad.data() + i * Dp;
        head.mask = mask != nullptr ? mask_row(qi, h) : nullptr;
        head.scores = scores.data() + i * n;
        head.out = reinterpret_cast<float*>(out + (qi * all_heads + h) * out_stride);
      }
    }
  }
  // Eight keys of every KV head before the next eight: the cache rows are read in order.
  for (int64_t t0 = first; t0 < first + n; t0 += kDaKeys) {
    for (const DaTask& task : plan) {
      da_score_keys(task, task_heads, t0, std::min(first + n, t0 + kDaKeys), k, Dp, scale, krows.data());
    }
  }
  // Normalised weights; a piece with every key masked out gives zeros, and so a zero output.
  for (int64_t h = 0; h < H; ++h) {
    softmax_row(heads[static_cast<size_t>(h)].scores, heads[static_cast<size_t>(h)].scores, n, 1.0f,
                log_sum.data() + h);
  }
  const int64_t sweep = da_sweep_keys((hk1 - hk0) * std::max(D * static_cast<int64_t>(ggml_type_size(k->type)),
                                                      Dv * static_cast<int64_t>(ggml_type_size(v->type))));
  live_keys.resize(static_cast<size_t>(sweep));
  live_weights.resize(static_cast<size_t>(sweep * kDaGroupMax));
  for (int64_t t0 = first; t0 == first || t0 < first + n; t0 += sweep) {
    const int64_t keys = std::min(first + n - t0, sweep);
    for (const DaTask& task : plan) {
      (v16 ? da_task_values<true> : da_task_values<false>)(task, task_heads, v->nb[1], t0, keys, Dv, t0 > first,
                                                           live_keys.data(), live_weights.data());
    }
  }
  if (log_sums) {
    for (int64_t i = 0; i < H; ++i) heads[static_cast<size_t>(i)].out[Dv] = log_sum[static_cast<size_t>(i)];
  }
}

// The last key some head of some query of lane l may weigh, plus one: a step graph's cache view
// runs past the keys written so far, hidden by the mask, and the pieces share out only the keys
// before.
__attribute__((target("avx2,fma,f16c"))) int64_t da_open_end(const ggml_tensor* mask, int64_t l, int64_t n_kv,
                                                               int64_t n_q) {
  if (mask == nullptr || mask->ne[2] != 1) return n_kv;
  // The hidden tail of a step graph's view can be most of it: it is passed over sixteen keys at a
  // time.
  const __m256i hidden = _mm256_set1_epi16(static_cast<int16_t>(kDaF16MinusInf));
  int64_t open = 0;
  for (int64_t qi = 0; qi < n_q && open < n_kv; ++qi) {
    const auto* row = reinterpret_cast<const uint16_t*>(static_cast<const char*>(mask->data) + qi * mask->nb[1] +
                                                        (l % mask->ne[3]) * mask->nb[3]);
    int64_t end = n_kv;
    while (end - 16 >= open) {
      const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + end - 16));
      if (_mm256_movemask_epi8(_mm256_cmpeq_epi16(v, hidden)) != -1) break;
      end -= 16;
    }
    while (end > open && row[end - 1] == kDaF16MinusInf) --end;
    open = std::max(open, end);
  }
  return open;
}

// dst F32 [D_v, H · n_q, 1, L] (the attention itself, when the keys make one piece) or
// [D_v + 1, H · n_q, pieces, L] (each piece's sums and log-sum, joined by da_join_op); query i's
// head h is row i · H + h.
__attribute__((target("avx2,fma,f16c"))) void decode_attention_op(ggml_tensor* dst, int ith, int nth, void* userdata) {
  (void)ith;
  const ggml_tensor* q = dst->src[0];
  const ggml_tensor* k = dst->src[1];
  const ggml_tensor* v = dst->src[2];
  const ggml_tensor* mask = dst->src[3];
  float scale = 0.0f;
  std::memcpy(&scale, &userdata, sizeof scale);
  const int64_t L = q->ne[3], n_kv = k->ne[1], n_q = q->ne[1], H = q->ne[2];
  const bool split = dst->ne[0] == v->ne[0] + 1;
  const int64_t pieces = split ? dst->ne[2] : 1;
  // Fewer pieces with keys than threads (a short prompt): the KV heads of a piece are shared out
  // too, and then the queries, though each set of them reads the keys again. Every thread reckons
  // the same counts from the same mask; a head's sums are the same whichever thread makes them.
  const int64_t H_kv = k->ne[2], group = H / H_kv;
  // Each lane's open keys, reckoned once by every thread.
  thread_local std::vector<int64_t> open_ends;
  open_ends.resize(static_cast<size_t>(L));
  for (int64_t l = 0; l < L; ++l) open_ends[static_cast<size_t>(l)] = da_open_end(mask, l, n_kv, n_q);
  const int64_t open_pieces =
      split ? std::max<int64_t>(1, (open_ends[0] + kDaPieceKeys - 1) / kDaPieceKeys) : 1;
  const int64_t head_sets = std::clamp<int64_t>((nth + L * open_pieces - 1) / (L * open_pieces), 1, H_kv);
  const int64_t query_sets =
      std::clamp<int64_t>((nth + L * open_pieces * head_sets - 1) / (L * open_pieces * head_sets), 1, n_q);
  const int64_t sets = head_sets * query_sets;
  OpChunks items(dst, nth, L * pieces * sets);
  for (int64_t item = 0; items.next(&item);) {
    const int64_t qs = item % query_sets, hs = item / query_sets % head_sets;
    const int64_t piece = item / sets % pieces, l = item / sets / pieces;
    DaRange r{l, n_q * qs / query_sets, n_q * (qs + 1) / query_sets, H_kv * hs / head_sets,
              H_kv * (hs + 1) / head_sets, 0, 0, 0};
    char* out = static_cast<char*>(dst->data) + piece * dst->nb[2] + l * dst->nb[3];
    const int64_t open_end = open_ends[static_cast<size_t>(l)];
    r.first = std::min(open_end, piece * kDaPieceKeys);
    r.end = split ? std::min(open_end, r.first + kDaPieceKeys) : open_end;
    if (r.end <= r.first && split) {
      for (int64_t qi = r.q0; qi < r.q1; ++qi) {
        for (int64_t h = r.hk0 * group; h < r.hk1 * group; ++h) {
          reinterpret_cast<float*>(out + (qi * H + h) * dst->nb[1])[v->ne[0]] = -std::numeric_limits<float>::infinity();
        }
      }
      continue;
    }
    // One thread takes the pieces in order, and fetches the next one's rows on the way; among
    // several, the next piece is likely another's.
    r.fetch_end = nth == 1 ? open_end : r.end;
    da_piece(q, k, v, mask, scale, r, out, dst->nb[1], split);
  }
}

// The attention of each lane and head from its pieces' sums: weighted by each piece's share of
// the softmax's total, exp(log-sum − the largest log-sum).
__attribute__((target("avx2,fma"))) void da_join_op(ggml_tensor* dst, int ith, int nth, void* /*userdata*/) {
  const ggml_tensor* part = dst->src[0];
  const int64_t Dv = dst->ne[0], H = dst->ne[1], L = dst->ne[3], pieces = part->ne[2];
  const int64_t rows = H * L, body = Dv / 8 * 8;
  for (int64_t r = rows * ith / nth; r < rows * (ith + 1) / nth; ++r) {
    const int64_t h = r % H, l = r / H;
    auto piece_row = [&](int64_t p) {
      return reinterpret_cast<const float*>(static_cast<const char*>(part->data) + h * part->nb[1] + p * part->nb[2] +
                                            l * part->nb[3]);
    };
    float top = -std::numeric_limits<float>::infinity();
    for (int64_t p = 0; p < pieces; ++p) top = std::max(top, piece_row(p)[Dv]);
    float* out = reinterpret_cast<float*>(static_cast<char*>(dst->data) + h * dst->nb[1] + l * dst->nb[3]);
    std::fill(out, out + Dv, 0.0f);
    if (!(top > -std::numeric_limits<float>::infinity())) continue;
    float total = 0.0f;
    for (int64_t p = 0; p < pieces; ++p) {
      const float* row = piece_row(p);
      if (!(row[Dv] > -std::numeric_limits<float>::infinity())) continue;
      const float w = std::exp(row[Dv] - top);
      total += w;
      const __m256 wv = _mm256_set1_ps(w);
      for (int64_t i = 0; i < body; i += 8) {
        _mm256_storeu_ps(out + i, _mm256_fmadd_ps(wv, _mm256_loadu_ps(row + i), _mm256_loadu_ps(out + i)));
      }
      for (int64_t i = body; i < Dv; ++i) out[i] = std::fma(w, row[i], out[i]);
    }
    const float inv = 1.0f / total;
    for (int64_t i = 0; i < Dv; ++i) out[i] *= inv;
  }
}

#endif  // VELTO_DECODE_ATTN_X86

}  // namespace

void decode_attention_allow_avx512(bool allow) {
#if VELTO_DECODE_ATTN_X86
  da_avx512_allowed.store(allow, std::memory_order_relaxed);
#else
  (void)allow;
#endif
}

ggml_tensor* decode_attention(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, ggml_tensor* mask,
                              float scale) {
#if VELTO_DECODE_ATTN_X86
  if (!packed_matmul_supported()) return nullptr;  // the same AVX2, FMA and F16C
  auto cache_ok = [](const ggml_tensor* t) {
    return (t->type == GGML_TYPE_F16 || t->type == GGML_TYPE_F32) && t->nb[0] == ggml_type_size(t->type);
  };
  if (q->type != GGML_TYPE_F32 || q->nb[0] != sizeof(float) || q->ne[1] < 1 || q->ne[1] > kDecodeAttentionMaxQueries) {
    return nullptr;
  }
  if (!cache_ok(k) || !cache_ok(v) || k->ne[0] != q->ne[0] || v->ne[1] != k->ne[1] || v->ne[2] != k->ne[2]) {
    return nullptr;
  }
  if (k->ne[2] == 0 || q->ne[2] % k->ne[2] != 0 || (k->ne[3] != 1 && k->ne[3] != q->ne[3]) || v->ne[3] != k->ne[3]) {
    return nullptr;
  }
  if (mask != nullptr) {
    if (mask->type != GGML_TYPE_F16 || mask->nb[0] != sizeof(uint16_t) || mask->ne[0] < k->ne[1] ||
        mask->ne[1] < q->ne[1]) {
      return nullptr;
    }
    if (q->ne[2] % mask->ne[2] != 0 || q->ne[3] % mask->ne[3] != 0) return nullptr;
  }
  ggml_tensor* args[4] = {q, k, v, mask};
  void* userdata = nullptr;
  std::memcpy(&userdata, &scale, sizeof scale);
  // A lane's keys are cut into pieces, each with its softmax's log-sum, and the pieces joined
  // after: one lane over a long cache would otherwise keep at most a thread per KV head busy, each
  // reading its head's short pieces of the rows.
  const int64_t pieces = (k->ne[1] + kDaPieceKeys - 1) / kDaPieceKeys;
  const int64_t rows = q->ne[1] * q->ne[2];  // query i's head h is row i · H + h
  ggml_tensor* out = nullptr;
  if (pieces == 1) {
    out = ggml_custom_4d(ctx, GGML_TYPE_F32, v->ne[0], rows, 1, q->ne[3], args, mask != nullptr ? 4 : 3,
                         decode_attention_op, GGML_N_TASKS_MAX, userdata);
  } else {
    ggml_tensor* part = ggml_custom_4d(ctx, GGML_TYPE_F32, v->ne[0] + 1, rows, pieces, q->ne[3], args,
                                       mask != nullptr ? 4 : 3, decode_attention_op, GGML_N_TASKS_MAX, userdata);
    out = ggml_custom_4d(ctx, GGML_TYPE_F32, v->ne[0], rows, 1, q->ne[3], &part, 1, da_join_op, GGML_N_TASKS_MAX,
                         nullptr);
  }
  return q->ne[1] == 1 ? out : ggml_reshape_4d(ctx, out, v->ne[0], q->ne[2], q->ne[1], q->ne[3]);
#else
  (void)ctx, (void)q, (void)k, (void)v, (void)mask, (void)scale;
  return nullptr;
#endif
}

}  // namespace transcribe
