#include "engine/blocks/decode_attention.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "engine/blocks/avx2_reduce.h"
#include "engine/blocks/op_chunks.h"
#include "engine/blocks/packed_matmul.h"
#include "engine/blocks/softmax_rows.h"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define VELTO_DECODE_ATTN_X86 1
#endif

namespace transcribe {

namespace {

#if VELTO_DECODE_ATTN_X86

__attribute__((target("avx2,fma,f16c"))) inline __m256 da_load(const void* p, bool f16, int64_t i) {
  if (f16) {
    return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(static_cast<const uint16_t*>(p) + i)));
  }
  return _mm256_loadu_ps(static_cast<const float*>(p) + i);
}

__attribute__((target("avx2,fma,f16c"))) inline float da_load1(const void* p, bool f16, int64_t i) {
  return f16 ? _cvtsh_ss(static_cast<const uint16_t*>(p)[i]) : static_cast<const float*>(p)[i];
}

__attribute__((target("avx2,fma,f16c"))) float da_dot(const float* q, const void* k, bool f16, int64_t n) {
  __m256 a0 = _mm256_setzero_ps(), a1 = _mm256_setzero_ps();
  int64_t i = 0;
  for (; i + 16 <= n; i += 16) {
    a0 = _mm256_fmadd_ps(_mm256_loadu_ps(q + i), da_load(k, f16, i), a0);
    a1 = _mm256_fmadd_ps(_mm256_loadu_ps(q + i + 8), da_load(k, f16, i + 8), a1);
  }
  for (; i + 8 <= n; i += 8) a0 = _mm256_fmadd_ps(_mm256_loadu_ps(q + i), da_load(k, f16, i), a0);
  float sum = hsum8(_mm256_add_ps(a0, a1));
  for (; i < n; ++i) sum += q[i] * da_load1(k, f16, i);
  return sum;
}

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

// One KV head's query heads of one lane over one piece of the keys.
struct DaTask {
  const char* k;  // the head's first key row
  const char* v;
  const uint16_t* shared_mask;  // the one mask row of every head in the task, or null
  DaHead* heads;
  int64_t first;      // the piece's first key
  int64_t fetch_end;  // rows are fetched ahead up to here
};

// Scores of eight keys (F32 rows of D values, D a multiple of 8, at `rows`, `stride` apart) for
// one query: one accumulator per key, reduced together, so no key pays a horizontal sum of its
// own.
__attribute__((target("avx2,fma,f16c"))) __m256 da_score8(const float* q, const float* rows, int64_t stride,
                                                          int64_t D) {
  __m256 acc[kDaKeys];
#pragma GCC unroll 8
  for (int j = 0; j < kDaKeys; ++j) acc[j] = _mm256_setzero_ps();
  for (int64_t i = 0; i < D; i += 8) {
    const __m256 qv = _mm256_loadu_ps(q + i);
#pragma GCC unroll 8
    for (int j = 0; j < kDaKeys; ++j) acc[j] = _mm256_fmadd_ps(qv, _mm256_loadu_ps(rows + j * stride + i), acc[j]);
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
  const int64_t vectors = Dv / 8;
  for (int64_t c = 0; c < vectors; c += kNV) {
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

__attribute__((target("avx2,fma,f16c"))) void da_score_keys(const DaTask& task, int64_t group, int64_t t_begin,
                                                            int64_t t_end, int64_t full_end, const ggml_tensor* k,
                                                            bool copy_keys, int64_t Dp, float scale, float* krows) {
  const int64_t D = k->ne[0];
  const bool k16 = k->type == GGML_TYPE_F16;
  int64_t t0 = t_begin;
  for (; t0 + kDaKeys <= std::min(t_end, full_end); t0 += kDaKeys) {
    // Keys the mask hides from every head of the task are neither read nor scored.
    bool hidden = task.shared_mask != nullptr;
    for (int64_t j = 0; hidden && j < kDaKeys; ++j) hidden = task.shared_mask[t0 + j] == kDaF16MinusInf;
    if (hidden) {
      for (int64_t g = 0; g < group; ++g) {
        float* scores = task.heads[g].scores + (t0 - task.first);
        std::fill(scores, scores + kDaKeys, -std::numeric_limits<float>::infinity());
      }
      continue;
    }
    for (int64_t j = 0; j < kDaKeys && t0 + kDaAheadKeys + j < task.fetch_end; ++j) {
      da_prefetch(task.k + (t0 + kDaAheadKeys + j) * k->nb[1], D * static_cast<int64_t>(ggml_type_size(k->type)));
    }
    const float* rows = reinterpret_cast<const float*>(task.k + t0 * k->nb[1]);
    int64_t stride = k->nb[1] / static_cast<int64_t>(sizeof(float));
    if (copy_keys) {
      for (int64_t j = 0; j < kDaKeys; ++j) {
        const char* src = task.k + (t0 + j) * k->nb[1];
        float* dst_row = krows + j * Dp;
        if (!k16) {
          std::memcpy(dst_row, src, static_cast<size_t>(D) * sizeof(float));
          continue;
        }
        const auto* half = reinterpret_cast<const uint16_t*>(src);
        int64_t i = 0;
        for (; i + 8 <= D; i += 8) {
          _mm256_storeu_ps(dst_row + i, _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(half + i))));
        }
        for (; i < D; ++i) dst_row[i] = _cvtsh_ss(half[i]);
      }
      rows = krows;
      stride = Dp;
    }
    for (int64_t g = 0; g < group; ++g) {
      const DaHead& head = task.heads[g];
      __m256 s = _mm256_mul_ps(da_score8(head.q, rows, stride, Dp), _mm256_set1_ps(scale));
      if (head.mask != nullptr) {
        s = _mm256_add_ps(s, _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(head.mask + t0))));
      }
      _mm256_storeu_ps(head.scores + (t0 - task.first), s);
    }
  }
  // The keys after the last whole group of eight, one at a time.
  for (int64_t t = t0; t < t_end; ++t) {
    for (int64_t g = 0; g < group; ++g) {
      const DaHead& head = task.heads[g];
      float& score = head.scores[t - task.first];
      if (head.mask != nullptr && head.mask[t] == kDaF16MinusInf) {
        score = -std::numeric_limits<float>::infinity();
        continue;
      }
      score = scale * da_dot(head.q, task.k + t * k->nb[1], k16, D);
      if (head.mask != nullptr) score += _cvtsh_ss(head.mask[t]);
    }
  }
}

// Keys per piece of a lane's keys. The pieces are fixed by the key positions alone, so the
// result does not change with the thread count, the lanes beside it or the view's length: the
// keys past those written are hidden by the mask, and a piece of hidden keys weighs nothing.
constexpr int64_t kDaPieceKeys = 64;
static_assert(kDaPieceKeys % kDaKeys == 0);

// The keys [first, end) of one lane for the query heads of KV heads [hk0, hk1): softmax and value
// sums of the piece. The piece's normalised sums go to `out` rows (head h at out + h · out_stride),
// followed by the log of the softmax's sum when `log_sums`: the pieces of a lane are joined after.
__attribute__((target("avx2,fma,f16c"))) void da_piece(const ggml_tensor* q, const ggml_tensor* k,
                                                       const ggml_tensor* v, const ggml_tensor* mask, float scale,
                                                       int64_t l, int64_t hk0, int64_t hk1, int64_t first,
                                                       int64_t end, int64_t fetch_end, char* out, int64_t out_stride,
                                                       bool log_sums) {
  const int64_t D = q->ne[0], Dv = v->ne[0], H = (hk1 - hk0) * (q->ne[2] / k->ne[2]), n_kv = k->ne[1];
  const int64_t group = q->ne[2] / k->ne[2], n = std::max<int64_t>(end - first, 0);
  const bool v16 = v->type == GGML_TYPE_F16;
  // Key rows are widened (F16) or copied (a width that is no multiple of 8) into rows of Dp
  // values whose padding stays zero, as does the padded copy of each query.
  const int64_t Dp = (D + 7) / 8 * 8;
  const bool copy_keys = k->type == GGML_TYPE_F16 || Dp != D;
  thread_local std::vector<float> scores, krows, qpad, log_sum;
  thread_local std::vector<DaHead> heads;
  thread_local std::vector<DaTask> plan;
  thread_local std::vector<int32_t> live_keys;
  thread_local std::vector<float> live_weights;
  scores.resize(static_cast<size_t>(H * std::max<int64_t>(n, 1)));
  if (copy_keys) krows.assign(static_cast<size_t>(kDaKeys * Dp), 0.0f);
  qpad.assign(static_cast<size_t>(H * Dp), 0.0f);
  log_sum.resize(static_cast<size_t>(H));
  heads.resize(static_cast<size_t>(H));
  plan.resize(static_cast<size_t>(hk1 - hk0));
  const int64_t lk = k->ne[3] == 1 ? 0 : l;
  auto mask_row = [&](int64_t h) -> const uint16_t* {
    return reinterpret_cast<const uint16_t*>(static_cast<const char*>(mask->data) + (h % mask->ne[2]) * mask->nb[2] +
                                             (l % mask->ne[3]) * mask->nb[3]);
  };
  for (int64_t hk = hk0; hk < hk1; ++hk) {
    DaTask& t = plan[static_cast<size_t>(hk - hk0)];
    t.k = static_cast<const char*>(k->data) + hk * k->nb[2] + lk * k->nb[3];
    t.v = static_cast<const char*>(v->data) + hk * v->nb[2] + lk * v->nb[3];
    t.heads = heads.data() + (hk - hk0) * group;
    // The mask row may differ between heads only when it has a row per head.
    t.shared_mask = mask != nullptr && mask->ne[2] == 1 ? mask_row(0) : nullptr;
    t.first = first;
    t.fetch_end = fetch_end;
    for (int64_t g = 0; g < group; ++g) {
      const int64_t h = hk * group + g, i = (hk - hk0) * group + g;  // the head, and its place here
      DaHead& head = t.heads[g];
      const auto* qh = reinterpret_cast<const float*>(static_cast<const char*>(q->data) + h * q->nb[2] + l * q->nb[3]);
      std::copy(qh, qh + D, qpad.data() + i * Dp);
      head.q = qpad.data() + i * Dp;
      head.mask = mask != nullptr ? mask_row(h) : nullptr;
      head.scores = scores.data() + i * n;
      head.out = reinterpret_cast<float*>(out + h * out_stride);
    }
  }
  const int64_t full_end = n_kv / kDaKeys * kDaKeys;
  // Eight keys of every KV head before the next eight: the cache rows are read in order.
  for (int64_t t0 = first; t0 < first + n; t0 += kDaKeys) {
    for (const DaTask& task : plan) {
      da_score_keys(task, group, t0, std::min(first + n, t0 + kDaKeys), full_end, k, copy_keys, Dp, scale,
                    krows.data());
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
      (v16 ? da_task_values<true> : da_task_values<false>)(task, group, v->nb[1], t0, keys, Dv, t0 > first,
                                                           live_keys.data(), live_weights.data());
    }
  }
  if (log_sums) {
    for (int64_t i = 0; i < H; ++i) {
      reinterpret_cast<float*>(out + (hk0 * group + i) * out_stride)[Dv] = log_sum[static_cast<size_t>(i)];
    }
  }
}

// The last key some head of lane l may weigh, plus one: a step graph's cache view runs past the
// keys written so far, hidden by the mask, and the pieces share out only the keys before.
int64_t da_open_end(const ggml_tensor* mask, int64_t l, int64_t n_kv) {
  if (mask == nullptr || mask->ne[2] != 1) return n_kv;
  const auto* row = reinterpret_cast<const uint16_t*>(static_cast<const char*>(mask->data) + (l % mask->ne[3]) * mask->nb[3]);
  int64_t end = n_kv;
  while (end > 0 && row[end - 1] == kDaF16MinusInf) --end;
  return end;
}

// dst F32 [D_v, H, 1, L] (the attention itself, when the keys make one piece) or
// [D_v + 1, H, pieces, L] (each piece's sums and log-sum, joined by da_join_op).
__attribute__((target("avx2,fma,f16c"))) void decode_attention_op(ggml_tensor* dst, int ith, int nth, void* userdata) {
  (void)ith;
  const ggml_tensor* q = dst->src[0];
  const ggml_tensor* k = dst->src[1];
  const ggml_tensor* v = dst->src[2];
  const ggml_tensor* mask = dst->src[3];
  float scale = 0.0f;
  std::memcpy(&scale, &userdata, sizeof scale);
  const int64_t L = q->ne[3], n_kv = k->ne[1];
  const bool split = dst->ne[0] == v->ne[0] + 1;
  const int64_t pieces = split ? dst->ne[2] : 1;
  // Fewer pieces with keys than threads (a short prompt): the KV heads of a piece are shared out
  // too. Every thread reckons the same count from the same mask; a head's sums are the same
  // whichever thread makes them.
  const int64_t H_kv = k->ne[2], group = q->ne[2] / H_kv;
  const int64_t open_pieces = split ? std::max<int64_t>(1, (da_open_end(mask, 0, n_kv) + kDaPieceKeys - 1) / kDaPieceKeys) : 1;
  const int64_t head_sets = std::clamp<int64_t>((nth + L * open_pieces - 1) / (L * open_pieces), 1, H_kv);
  OpChunks items(dst, nth, L * pieces * head_sets);
  for (int64_t item = 0; items.next(&item);) {
    const int64_t set = item % head_sets, piece = item / head_sets % pieces, l = item / head_sets / pieces;
    const int64_t hk0 = H_kv * set / head_sets, hk1 = H_kv * (set + 1) / head_sets;
    char* out = static_cast<char*>(dst->data) + piece * dst->nb[2] + l * dst->nb[3];
    const int64_t open_end = da_open_end(mask, l, n_kv);
    const int64_t first = std::min(open_end, piece * kDaPieceKeys);
    const int64_t end = split ? std::min(open_end, first + kDaPieceKeys) : open_end;
    if (end <= first && split) {
      for (int64_t h = hk0 * group; h < hk1 * group; ++h) {
        reinterpret_cast<float*>(out + h * dst->nb[1])[v->ne[0]] = -std::numeric_limits<float>::infinity();
      }
      continue;
    }
    // One thread takes the pieces in order, and fetches the next one's rows on the way; among
    // several, the next piece is likely another's.
    da_piece(q, k, v, mask, scale, l, hk0, hk1, first, end, nth == 1 ? open_end : end, out, dst->nb[1], split);
  }
}

// The attention of each lane and head from its pieces' sums: weighted by each piece's share of
// the softmax's total, exp(log-sum − the largest log-sum).
void da_join_op(ggml_tensor* dst, int ith, int nth, void* /*userdata*/) {
  const ggml_tensor* part = dst->src[0];
  const int64_t Dv = dst->ne[0], H = dst->ne[1], L = dst->ne[3], pieces = part->ne[2];
  const int64_t rows = H * L;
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
      for (int64_t i = 0; i < Dv; ++i) out[i] += w * row[i];
    }
    const float inv = 1.0f / total;
    for (int64_t i = 0; i < Dv; ++i) out[i] *= inv;
  }
}

#endif  // VELTO_DECODE_ATTN_X86

}  // namespace

ggml_tensor* decode_attention(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, ggml_tensor* mask,
                              float scale) {
#if VELTO_DECODE_ATTN_X86
  if (!packed_matmul_supported()) return nullptr;  // the same AVX2, FMA and F16C
  auto cache_ok = [](const ggml_tensor* t) {
    return (t->type == GGML_TYPE_F16 || t->type == GGML_TYPE_F32) && t->nb[0] == ggml_type_size(t->type);
  };
  if (q->type != GGML_TYPE_F32 || q->nb[0] != sizeof(float) || q->ne[1] != 1) return nullptr;
  if (!cache_ok(k) || !cache_ok(v) || k->ne[0] != q->ne[0] || v->ne[1] != k->ne[1] || v->ne[2] != k->ne[2]) {
    return nullptr;
  }
  if (k->ne[2] == 0 || q->ne[2] % k->ne[2] != 0 || (k->ne[3] != 1 && k->ne[3] != q->ne[3]) || v->ne[3] != k->ne[3]) {
    return nullptr;
  }
  if (mask != nullptr) {
    if (mask->type != GGML_TYPE_F16 || mask->nb[0] != sizeof(uint16_t) || mask->ne[0] < k->ne[1]) return nullptr;
    if (q->ne[2] % mask->ne[2] != 0 || q->ne[3] % mask->ne[3] != 0) return nullptr;
  }
  ggml_tensor* args[4] = {q, k, v, mask};
  void* userdata = nullptr;
  std::memcpy(&userdata, &scale, sizeof scale);
  // A lane's keys are cut into pieces, each with its softmax's log-sum, and the pieces joined
  // after: one lane over a long cache would otherwise keep at most a thread per KV head busy, each
  // reading its head's short pieces of the rows.
  const int64_t pieces = (k->ne[1] + kDaPieceKeys - 1) / kDaPieceKeys;
  if (pieces == 1) {
    return ggml_custom_4d(ctx, GGML_TYPE_F32, v->ne[0], q->ne[2], 1, q->ne[3], args, mask != nullptr ? 4 : 3,
                          decode_attention_op, GGML_N_TASKS_MAX, userdata);
  }
  ggml_tensor* part = ggml_custom_4d(ctx, GGML_TYPE_F32, v->ne[0] + 1, q->ne[2], pieces, q->ne[3], args,
                                     mask != nullptr ? 4 : 3, decode_attention_op, GGML_N_TASKS_MAX, userdata);
  return ggml_custom_4d(ctx, GGML_TYPE_F32, v->ne[0], q->ne[2], 1, q->ne[3], &part, 1, da_join_op, GGML_N_TASKS_MAX,
                        nullptr);
#else
  (void)ctx, (void)q, (void)k, (void)v, (void)mask, (void)scale;
  return nullptr;
#endif
}

}  // namespace transcribe
