/*
 * Evaluates the erf form of GELU eight floats at a time, falling back to a scalar loop or to
 * ggml's own node. gelu_exact chooses while the graph is built; at compute time each thread enters
 * gelu_custom_op, takes its own range of the flat data and hands it to gelu_span_avx2, which
 * gelu_exact_span also calls directly. The ranges do not overlap, so the threads need no locking.
 */
#include "engine/blocks/gelu.h"

#include <algorithm>
#include <cmath>

#include "engine/blocks/packed_matmul.h"

#if defined(__x86_64__) && defined(__GNUC__)
#include "engine/blocks/x86_intrinsics.h"
#define VELTO_GELU_X86 1
#endif

namespace transcribe {

namespace {

// erf(x) = x · P(x²) / Q(x²) on [-4, 4] (beyond it erf is ±1 to float precision); the
// coefficients of the minimax rational fit, numerator odd, denominator even.
constexpr float kErfP[7] = {-1.60960333262415e-02f, -2.95459980854025e-03f, -7.34990630326855e-04f,
                            -5.69250639462346e-05f, -2.10102402082508e-06f, 2.77068142495902e-08f,
                            -2.72614225801306e-10f};
// Both constant terms are negative, so near zero the quotient is kErfP[0] / kErfQ[0] ≈ 1.128, the
// slope 2/√π of erf at 0.
constexpr float kErfQ[5] = {-1.42647390514189e-02f, -7.37332916720468e-03f, -1.68282697438203e-03f,
                            -2.13374055278905e-04f, -1.45660718464996e-05f};
constexpr float kSqrtHalf = 0.70710678118654752440f;

#if VELTO_GELU_X86

__attribute__((target("avx2,fma"))) inline __m256 gelu8(__m256 x) {
  const __m256 z = _mm256_mul_ps(x, _mm256_set1_ps(kSqrtHalf));
  // The fit holds only inside ±4, so larger arguments are pinned there: x = 10 gives z ≈ 7.07,
  // clamped to 4, erf 1 and 5 · 1 + 5 = 10, while x = -10 gives -5 · -1 - 5 = 0.
  const __m256 zc = _mm256_min_ps(_mm256_max_ps(z, _mm256_set1_ps(-4.0f)), _mm256_set1_ps(4.0f));
  const __m256 z2 = _mm256_mul_ps(zc, zc);
  __m256 p = _mm256_fmadd_ps(z2, _mm256_set1_ps(kErfP[6]), _mm256_set1_ps(kErfP[5]));
  for (int i = 4; i >= 0; --i) p = _mm256_fmadd_ps(z2, p, _mm256_set1_ps(kErfP[i]));
  __m256 q = _mm256_fmadd_ps(z2, _mm256_set1_ps(kErfQ[4]), _mm256_set1_ps(kErfQ[3]));
  for (int i = 2; i >= 0; --i) q = _mm256_fmadd_ps(z2, q, _mm256_set1_ps(kErfQ[i]));
  const __m256 erf = _mm256_div_ps(_mm256_mul_ps(zc, p), q);
  const __m256 half_x = _mm256_mul_ps(x, _mm256_set1_ps(0.5f));
  return _mm256_fmadd_ps(half_x, erf, half_x);
}

__attribute__((target("avx2,fma"))) void gelu_span_avx2(const float* x, float* y, int64_t n) {
  int64_t i = 0;
  for (; i + 8 <= n; i += 8) _mm256_storeu_ps(y + i, gelu8(_mm256_loadu_ps(x + i)));
  // The last n % 8 values go through the same gelu8 in a zero-padded buffer, so nothing is read or
  // written past n and they round as full vectors do.
  if (i < n) {
    alignas(32) float tail[8] = {};
    std::copy(x + i, x + n, tail);
    _mm256_store_ps(tail, gelu8(_mm256_load_ps(tail)));
    std::copy(tail, tail + (n - i), y + i);
  }
}

void gelu_custom_op(ggml_tensor* dst, const ggml_tensor* a, int ith, int nth, void* /*userdata*/) {
  const int64_t n = ggml_nelements(dst);
  // Shares in whole vectors, so every element is computed the same way whatever the thread count.
  const int64_t vectors = (n + 7) / 8;
  // One thread's end is the next one's begin. For n = 20 on two threads there are 3 vectors,
  // shared as [0, 8) and [8, 20); with more threads than vectors some shares are empty.
  const int64_t begin = std::min(n, vectors * ith / nth * 8), end = std::min(n, vectors * (ith + 1) / nth * 8);
  if (begin < end) {
    gelu_span_avx2(static_cast<const float*>(a->data) + begin, static_cast<float*>(dst->data) + begin, end - begin);
  }
}

#endif  // VELTO_GELU_X86

}  // namespace

void gelu_exact_span(const float* x, float* y, int64_t n) {
#if VELTO_GELU_X86
  gelu_span_avx2(x, y, n);
#else
  for (int64_t i = 0; i < n; ++i) y[i] = 0.5f * x[i] * (1.0f + std::erf(x[i] * kSqrtHalf));
#endif
}

ggml_tensor* gelu_exact(ggml_context* ctx, ggml_tensor* x) {
#if VELTO_GELU_X86
  // The kernel walks the data as one flat float array, so a strided view has to go to ggml.
  if (x->type == GGML_TYPE_F32 && ggml_is_contiguous(x) && packed_matmul_supported()) {
    return ggml_map_custom1(ctx, x, gelu_custom_op, GGML_N_TASKS_MAX, nullptr);
  }
#endif
  return ggml_gelu_erf(ctx, x);
}

}  // namespace transcribe
