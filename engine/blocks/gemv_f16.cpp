#include "engine/blocks/gemv_f16.h"

#include <algorithm>

#include "engine/blocks/avx2_reduce.h"
#include "engine/blocks/packed_matmul.h"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define VELTO_GEMV_X86 1
#endif

namespace transcribe {

namespace {

#if VELTO_GEMV_X86

__attribute__((target("avx2,fma,f16c"))) inline __m256 gemv_load_w(const uint16_t* p) {
  return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

// sum_k x[k] · w[k], four chains of fused multiply-adds in flight. One weight row at a time, read
// front to back: interleaving several rows' streams defeats the prefetcher (a third slower).
__attribute__((target("avx2,fma,f16c"))) float gemv_dot(const uint16_t* w, const float* x, int64_t in) {
  __m256 a0 = _mm256_setzero_ps(), a1 = _mm256_setzero_ps(), a2 = _mm256_setzero_ps(), a3 = _mm256_setzero_ps();
  int64_t k = 0;
  for (; k + 32 <= in; k += 32) {
    a0 = _mm256_fmadd_ps(gemv_load_w(w + k), _mm256_loadu_ps(x + k), a0);
    a1 = _mm256_fmadd_ps(gemv_load_w(w + k + 8), _mm256_loadu_ps(x + k + 8), a1);
    a2 = _mm256_fmadd_ps(gemv_load_w(w + k + 16), _mm256_loadu_ps(x + k + 16), a2);
    a3 = _mm256_fmadd_ps(gemv_load_w(w + k + 24), _mm256_loadu_ps(x + k + 24), a3);
  }
  for (; k + 8 <= in; k += 8) a0 = _mm256_fmadd_ps(gemv_load_w(w + k), _mm256_loadu_ps(x + k), a0);
  float s = hsum8(_mm256_add_ps(_mm256_add_ps(a0, a1), _mm256_add_ps(a2, a3)));
  for (; k < in; ++k) s += x[k] * _cvtsh_ss(w[k]);
  return s;
}

void gemv_custom_op(ggml_tensor* dst, int ith, int nth, void* /*userdata*/) {
  const ggml_tensor* w = dst->src[0];
  const ggml_tensor* x = dst->src[1];
  const float* bias = dst->src[2] != nullptr ? static_cast<const float*>(dst->src[2]->data) : nullptr;
  const int64_t in = w->ne[0], out = w->ne[1], rows = ggml_nrows(x);
  const int64_t o_begin = out * ith / nth, o_end = out * (ith + 1) / nth;
  float* c = static_cast<float*>(dst->data);
  for (int64_t o = o_begin; o < o_end; ++o) {
    const auto* wr = reinterpret_cast<const uint16_t*>(static_cast<const char*>(w->data) + o * w->nb[1]);
    // The weight row stays in L1 while every input row passes it.
    for (int64_t r = 0; r < rows; ++r) {
      const int64_t i1 = r % x->ne[1], i2 = (r / x->ne[1]) % x->ne[2], i3 = r / (x->ne[1] * x->ne[2]);
      const auto* xr = reinterpret_cast<const float*>(static_cast<const char*>(x->data) + i1 * x->nb[1] +
                                                      i2 * x->nb[2] + i3 * x->nb[3]);
      const float sum = gemv_dot(wr, xr, in);
      c[r * out + o] = bias != nullptr ? sum + bias[o] : sum;
    }
  }
}

#endif  // VELTO_GEMV_X86

}  // namespace

ggml_tensor* gemv_f16(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x, ggml_tensor* bias) {
#if VELTO_GEMV_X86
  if (!packed_matmul_supported()) return nullptr;  // the same AVX2, FMA and F16C
  if (w->type != GGML_TYPE_F16 || w->ne[2] != 1 || w->ne[3] != 1 || w->nb[0] != sizeof(uint16_t)) return nullptr;
  if (x->type != GGML_TYPE_F32 || x->nb[0] != sizeof(float) || x->ne[0] != w->ne[0]) return nullptr;
  if (ggml_nrows(x) > kGemvMaxRows) return nullptr;
  if (bias != nullptr && !packed_bias_fits(w, bias)) return nullptr;
  ggml_tensor* args[3] = {w, x, bias};
  return ggml_custom_4d(ctx, GGML_TYPE_F32, w->ne[1], x->ne[1], x->ne[2], x->ne[3], args, bias != nullptr ? 3 : 2,
                        gemv_custom_op, GGML_N_TASKS_MAX, nullptr);
#else
  (void)ctx, (void)w, (void)x, (void)bias;
  return nullptr;
#endif
}

}  // namespace transcribe
