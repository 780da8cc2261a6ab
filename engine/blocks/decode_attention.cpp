#include "engine/blocks/decode_attention.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "engine/blocks/avx2_reduce.h"
#include "engine/blocks/packed_matmul.h"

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

// acc[0..n) += p · v[0..n)
__attribute__((target("avx2,fma,f16c"))) void da_axpy(float p, const void* v, bool f16, float* acc, int64_t n) {
  const __m256 pv = _mm256_set1_ps(p);
  int64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    _mm256_storeu_ps(acc + i, _mm256_fmadd_ps(pv, da_load(v, f16, i), _mm256_loadu_ps(acc + i)));
  }
  for (; i < n; ++i) acc[i] += p * da_load1(v, f16, i);
}

__attribute__((target("avx2,fma,f16c"))) void decode_attention_op(ggml_tensor* dst, int ith, int nth, void* userdata) {
  const ggml_tensor* q = dst->src[0];
  const ggml_tensor* k = dst->src[1];
  const ggml_tensor* v = dst->src[2];
  const ggml_tensor* mask = dst->src[3];
  float scale = 0.0f;
  std::memcpy(&scale, &userdata, sizeof scale);
  const int64_t D = q->ne[0], Dv = v->ne[0], H = q->ne[2], L = q->ne[3], n_kv = k->ne[1];
  const int64_t group = H / k->ne[2];
  const bool k16 = k->type == GGML_TYPE_F16, v16 = v->type == GGML_TYPE_F16;
  thread_local std::vector<float> scores;
  scores.resize(static_cast<size_t>(n_kv));
  const int64_t pairs = H * L;
  for (int64_t pr = pairs * ith / nth; pr < pairs * (ith + 1) / nth; ++pr) {
    const int64_t h = pr % H, l = pr / H, hk = h / group, lk = k->ne[3] == 1 ? 0 : l;
    const auto* qh = reinterpret_cast<const float*>(static_cast<const char*>(q->data) + h * q->nb[2] + l * q->nb[3]);
    const char* kh = static_cast<const char*>(k->data) + hk * k->nb[2] + lk * k->nb[3];
    const char* vh = static_cast<const char*>(v->data) + hk * v->nb[2] + lk * v->nb[3];
    const uint16_t* mrow = nullptr;
    if (mask != nullptr) {
      mrow = reinterpret_cast<const uint16_t*>(static_cast<const char*>(mask->data) + (h % mask->ne[2]) * mask->nb[2] +
                                               (l % mask->ne[3]) * mask->nb[3]);
    }
    float top = -std::numeric_limits<float>::infinity();
    for (int64_t t = 0; t < n_kv; ++t) {
      float s = scale * da_dot(qh, kh + t * k->nb[1], k16, D);
      if (mrow != nullptr) s += _cvtsh_ss(mrow[t]);
      scores[static_cast<size_t>(t)] = s;
      top = std::max(top, s);
    }
    float* out = reinterpret_cast<float*>(static_cast<char*>(dst->data) + h * dst->nb[1] + l * dst->nb[3]);
    std::fill(out, out + Dv, 0.0f);
    if (top == -std::numeric_limits<float>::infinity()) continue;  // every key masked out
    float total = 0.0f;
    for (int64_t t = 0; t < n_kv; ++t) {
      const float p = std::exp(scores[static_cast<size_t>(t)] - top);
      scores[static_cast<size_t>(t)] = p;
      total += p;
    }
    for (int64_t t = 0; t < n_kv; ++t) {
      const float p = scores[static_cast<size_t>(t)];
      if (p != 0.0f) da_axpy(p, vh + t * v->nb[1], v16, out, Dv);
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
  return ggml_custom_4d(ctx, GGML_TYPE_F32, v->ne[0], q->ne[2], 1, q->ne[3], args, mask != nullptr ? 4 : 3,
                        decode_attention_op, GGML_N_TASKS_MAX, userdata);
#else
  (void)ctx, (void)q, (void)k, (void)v, (void)mask, (void)scale;
  return nullptr;
#endif
}

}  // namespace transcribe
