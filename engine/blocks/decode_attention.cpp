#include "engine/blocks/decode_attention.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "engine/blocks/avx2_reduce.h"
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

inline void da_prefetch(const char* p, int64_t bytes) {
  for (int64_t at = 0; at < bytes; at += 64) _mm_prefetch(p + at, _MM_HINT_T0);
}

struct DaHead {
  const float* q;
  float* scores;  // n_kv values
  float* out;     // D_v values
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

// out[c0, c0 + 8·NV + part) = Σ_t p[t] · v_t over the keys whose weight is not zero, the sums
// kept in registers across the keys; `part` (< 8) values after the whole vectors when PART. The
// chunk's first `fetch_bytes` of the rows ahead are fetched on the way.
template <int NV, bool F16, bool PART>
__attribute__((target("avx2,fma,f16c"))) void da_value_chunk(const float* p, const char* v, int64_t row_bytes,
                                                               int64_t n_kv, int64_t c0, int part, int64_t fetch_bytes,
                                                               float* out) {
  constexpr int kSlots = NV + (PART ? 1 : 0);
  __m256 acc[kSlots];
#pragma GCC unroll 9
  for (int j = 0; j < kSlots; ++j) acc[j] = _mm256_setzero_ps();
  for (int64_t t = 0; t < n_kv; ++t) {
    if (p[t] == 0.0f) continue;
    const __m256 pv = _mm256_set1_ps(p[t]);
    const char* row = v + t * row_bytes;
    if (fetch_bytes > 0 && t + kDaAheadKeys < n_kv) {
      da_prefetch(row + kDaAheadKeys * row_bytes + c0 * static_cast<int64_t>(F16 ? 2 : 4), fetch_bytes);
    }
#pragma GCC unroll 8
    for (int j = 0; j < NV; ++j) acc[j] = _mm256_fmadd_ps(pv, da_load_t<F16>(row, c0 + 8 * j), acc[j]);
    if constexpr (PART) acc[NV] = _mm256_fmadd_ps(pv, da_load_part<F16>(row, c0 + 8 * NV, part), acc[NV]);
  }
#pragma GCC unroll 8
  for (int j = 0; j < NV; ++j) _mm256_storeu_ps(out + c0 + 8 * j, acc[j]);
  if constexpr (PART) {
    alignas(32) float last[8];
    _mm256_store_ps(last, acc[NV]);
    std::copy(last, last + part, out + c0 + 8 * NV);
  }
}

template <bool F16>
__attribute__((target("avx2,fma,f16c"))) void da_values_t(const float* p, const char* v, int64_t row_bytes,
                                                          int64_t n_kv, int64_t Dv, float* out) {
  using Chunk = void (*)(const float*, const char*, int64_t, int64_t, int64_t, int, int64_t, float*);
  static constexpr Chunk whole[] = {nullptr,
                                    da_value_chunk<1, F16, false>,
                                    da_value_chunk<2, F16, false>,
                                    da_value_chunk<3, F16, false>,
                                    da_value_chunk<4, F16, false>,
                                    da_value_chunk<5, F16, false>,
                                    da_value_chunk<6, F16, false>,
                                    da_value_chunk<7, F16, false>,
                                    da_value_chunk<8, F16, false>};
  static constexpr Chunk with_part[] = {da_value_chunk<0, F16, true>, da_value_chunk<1, F16, true>,
                                        da_value_chunk<2, F16, true>, da_value_chunk<3, F16, true>,
                                        da_value_chunk<4, F16, true>, da_value_chunk<5, F16, true>,
                                        da_value_chunk<6, F16, true>, da_value_chunk<7, F16, true>};
  const int64_t vectors = Dv / 8;
  const int part = static_cast<int>(Dv % 8);
  // Each chunk fetches its own whole vectors of the rows ahead (the whole row in the first chunk
  // was no faster: the chunks after it found the lines gone).
  auto fetch = [&](int64_t c) { return std::min<int64_t>(8, vectors - c) * 8 * static_cast<int64_t>(F16 ? 2 : 4); };
  int64_t c = 0;
  // Chunks of eight vectors; the values after the last whole vector ride with the last chunk
  // when it has room, so every value of a key row is summed in the same pass over the keys.
  for (; vectors - c > 8 || (vectors - c == 8 && part == 0); c += 8) {
    whole[8](p, v, row_bytes, n_kv, 8 * c, 0, fetch(c), out);
  }
  const int64_t rest = vectors - c;
  if (part == 0) {
    if (rest > 0) whole[rest](p, v, row_bytes, n_kv, 8 * c, 0, fetch(c), out);
  } else if (rest == 8) {
    whole[8](p, v, row_bytes, n_kv, 8 * c, 0, fetch(c), out);
    with_part[0](p, v, row_bytes, n_kv, 8 * (c + 8), part, 0, out);
  } else {
    with_part[rest](p, v, row_bytes, n_kv, 8 * c, part, fetch(c), out);
  }
}

void da_values(const float* p, const char* v, int64_t row_bytes, bool f16, int64_t n_kv, int64_t Dv, float* out) {
  if (f16) {
    da_values_t<true>(p, v, row_bytes, n_kv, Dv, out);
  } else {
    da_values_t<false>(p, v, row_bytes, n_kv, Dv, out);
  }
}

// How many of a KV head's query heads one task takes: all of them reads (and converts) each key
// row once for the lot, but fewer tasks may leave threads idle; the fewest rounds wins.
int64_t da_heads_per_task(int64_t kv_items, int64_t group, int nth) {
  int64_t best = 1, best_cost = -1;
  for (int64_t g = 1; g <= group; ++g) {
    if (group % g != 0) continue;
    const int64_t tasks = kv_items * (group / g);
    const int64_t cost = (tasks + nth - 1) / nth * g;
    if (best_cost < 0 || cost <= best_cost) best = g, best_cost = cost;
  }
  return best;
}

__attribute__((target("avx2,fma,f16c"))) void decode_attention_op(ggml_tensor* dst, int ith, int nth, void* userdata) {
  const ggml_tensor* q = dst->src[0];
  const ggml_tensor* k = dst->src[1];
  const ggml_tensor* v = dst->src[2];
  const ggml_tensor* mask = dst->src[3];
  float scale = 0.0f;
  std::memcpy(&scale, &userdata, sizeof scale);
  const int64_t D = q->ne[0], Dv = v->ne[0], H = q->ne[2], L = q->ne[3], n_kv = k->ne[1], H_kv = k->ne[2];
  const int64_t group = H / H_kv;
  const bool k16 = k->type == GGML_TYPE_F16, v16 = v->type == GGML_TYPE_F16;
  const int64_t per_task = da_heads_per_task(H_kv * L, group, nth);
  const int64_t subsets = group / per_task, tasks = H_kv * L * subsets;
  const int64_t blocks = n_kv / kDaKeys;
  // Key rows are widened (F16) or copied (a width that is no multiple of 8) into rows of Dp
  // values whose padding stays zero, as does the padded copy of each query.
  const int64_t Dp = (D + 7) / 8 * 8;
  const bool copy_keys = k16 || Dp != D;
  thread_local std::vector<float> scores, krows, qpad;
  scores.resize(static_cast<size_t>(per_task * n_kv));
  if (copy_keys) krows.assign(static_cast<size_t>(kDaKeys * Dp), 0.0f);
  qpad.assign(static_cast<size_t>(per_task * Dp), 0.0f);
  thread_local std::vector<DaHead> heads;
  heads.resize(static_cast<size_t>(per_task));
  for (int64_t task = tasks * ith / nth; task < tasks * (ith + 1) / nth; ++task) {
    const int64_t sub = task % subsets, hk = task / subsets % H_kv, l = task / subsets / H_kv;
    const int64_t lk = k->ne[3] == 1 ? 0 : l;
    const char* kh = static_cast<const char*>(k->data) + hk * k->nb[2] + lk * k->nb[3];
    const char* vh = static_cast<const char*>(v->data) + hk * v->nb[2] + lk * v->nb[3];
    for (int64_t g = 0; g < per_task; ++g) {
      const int64_t h = hk * group + sub * per_task + g;
      heads[g].q = reinterpret_cast<const float*>(static_cast<const char*>(q->data) + h * q->nb[2] + l * q->nb[3]);
      std::copy(heads[g].q, heads[g].q + D, qpad.data() + g * Dp);
      heads[g].scores = scores.data() + g * n_kv;
      heads[g].out = reinterpret_cast<float*>(static_cast<char*>(dst->data) + h * dst->nb[1] + l * dst->nb[3]);
    }
    // The mask row may differ between heads only when it has a row per head.
    auto mask_row = [&](int64_t h) -> const uint16_t* {
      if (mask == nullptr) return nullptr;
      return reinterpret_cast<const uint16_t*>(static_cast<const char*>(mask->data) + (h % mask->ne[2]) * mask->nb[2] +
                                               (l % mask->ne[3]) * mask->nb[3]);
    };
    const bool shared_mask = mask == nullptr || mask->ne[2] == 1;
    const uint16_t* shared_row = mask_row(hk * group + sub * per_task);
    for (int64_t b = 0; b < blocks; ++b) {
      const int64_t t0 = b * kDaKeys;
      // Keys the mask hides from every head of the task are neither read nor scored.
      bool hidden = shared_mask && shared_row != nullptr;
      for (int64_t j = 0; hidden && j < kDaKeys; ++j) hidden = shared_row[t0 + j] == kDaF16MinusInf;
      if (hidden) {
        for (int64_t g = 0; g < per_task; ++g) {
          std::fill(heads[g].scores + t0, heads[g].scores + t0 + kDaKeys, -std::numeric_limits<float>::infinity());
        }
        continue;
      }
      for (int64_t j = 0; j < kDaKeys && t0 + kDaAheadKeys + j < n_kv; ++j) {
        da_prefetch(kh + (t0 + kDaAheadKeys + j) * k->nb[1], D * static_cast<int64_t>(ggml_type_size(k->type)));
      }
      const float* rows = reinterpret_cast<const float*>(kh + t0 * k->nb[1]);
      int64_t stride = k->nb[1] / static_cast<int64_t>(sizeof(float));
      if (copy_keys) {
        for (int64_t j = 0; j < kDaKeys; ++j) {
          const char* src = kh + (t0 + j) * k->nb[1];
          float* dst_row = krows.data() + j * Dp;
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
        rows = krows.data();
        stride = Dp;
      }
      for (int64_t g = 0; g < per_task; ++g) {
        __m256 s = _mm256_mul_ps(da_score8(qpad.data() + g * Dp, rows, stride, Dp), _mm256_set1_ps(scale));
        if (const uint16_t* m = shared_mask ? shared_row : mask_row(hk * group + sub * per_task + g)) {
          s = _mm256_add_ps(s, _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(m + t0))));
        }
        _mm256_storeu_ps(heads[g].scores + t0, s);
      }
    }
    for (int64_t g = 0; g < per_task; ++g) {
      const uint16_t* m = shared_mask ? shared_row : mask_row(hk * group + sub * per_task + g);
      for (int64_t t = blocks * kDaKeys; t < n_kv; ++t) {
        if (m != nullptr && m[t] == kDaF16MinusInf) {
          heads[g].scores[t] = -std::numeric_limits<float>::infinity();
          continue;
        }
        float s = scale * da_dot(heads[g].q, kh + t * k->nb[1], k16, D);
        if (m != nullptr) s += _cvtsh_ss(m[t]);
        heads[g].scores[t] = s;
      }
      // Normalised weights; a row with every key masked out gives zeros, and so a zero output.
      softmax_row(heads[g].scores, heads[g].scores, n_kv, 1.0f);
      da_values(heads[g].scores, vh, v->nb[1], v16, n_kv, Dv, heads[g].out);
    }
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
  return ggml_custom_4d(ctx, GGML_TYPE_F32, v->ne[0], q->ne[2], 1, q->ne[3], args, mask != nullptr ? 4 : 3,
                        decode_attention_op, GGML_N_TASKS_MAX, userdata);
#else
  (void)ctx, (void)q, (void)k, (void)v, (void)mask, (void)scale;
  return nullptr;
#endif
}

}  // namespace transcribe
