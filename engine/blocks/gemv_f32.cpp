#include "engine/blocks/gemv_f32.h"

#include "engine/blocks/few_row_products.h"
#include "engine/blocks/packed_matmul.h"

#if defined(__x86_64__) && defined(__GNUC__)
#include "engine/blocks/x86_intrinsics.h"
#define VELTO_GEMV_F32_X86 1
#endif

namespace transcribe {

namespace {

#if VELTO_GEMV_F32_X86

// ggml's single-row dot product for AVX2 with FMA: four sums of eight lanes over 32 values a step,
// added pairwise, the halves added, two horizontal adds, then the values past the last whole step
// one by one with a fused multiply-add (ggml's loop as -O2 compiles it: see the header).
__attribute__((target("avx2,fma"))) float dot_f32(const float* w, const float* x, int64_t n) {
  const int64_t whole = n & ~int64_t{31};
  __m256 s0 = _mm256_setzero_ps(), s1 = s0, s2 = s0, s3 = s0;
  for (int64_t i = 0; i < whole; i += 32) {
    s0 = _mm256_fmadd_ps(_mm256_loadu_ps(w + i), _mm256_loadu_ps(x + i), s0);
    s1 = _mm256_fmadd_ps(_mm256_loadu_ps(w + i + 8), _mm256_loadu_ps(x + i + 8), s1);
    s2 = _mm256_fmadd_ps(_mm256_loadu_ps(w + i + 16), _mm256_loadu_ps(x + i + 16), s2);
    s3 = _mm256_fmadd_ps(_mm256_loadu_ps(w + i + 24), _mm256_loadu_ps(x + i + 24), s3);
  }
  s0 = _mm256_add_ps(_mm256_add_ps(s0, s2), _mm256_add_ps(s1, s3));
  const __m128 t0 = _mm_add_ps(_mm256_castps256_ps128(s0), _mm256_extractf128_ps(s0, 1));
  const __m128 t1 = _mm_hadd_ps(t0, t0);
  float sum = _mm_cvtss_f32(_mm_hadd_ps(t1, t1));
  for (int64_t i = whole; i < n; ++i) {
    sum = _mm_cvtss_f32(_mm_fmadd_ss(_mm_set_ss(w[i]), _mm_set_ss(x[i]), _mm_set_ss(sum)));
  }
  return sum;
}

void gemv_f32_op(ggml_tensor* dst, int /*ith*/, int nth, void* /*userdata*/) {
  const int64_t in = dst->src[0]->ne[0];
  const float* x = few_row_input(dst->src[1], 0);
  few_row_products<1>(dst, nth, [&](const char* w_row, int64_t /*r*/, int /*nx*/, float* y, int64_t /*stride*/) {
    *y = dot_f32(reinterpret_cast<const float*>(w_row), x, in);
  });
}

#endif  // VELTO_GEMV_F32_X86

}  // namespace

ggml_tensor* gemv_f32(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x, ggml_tensor* bias, ggml_tensor* residual) {
#if VELTO_GEMV_F32_X86
  if (!packed_matmul_supported()) return nullptr;  // AVX2 and FMA among them
  if (w->type != GGML_TYPE_F32 || w->ne[2] != 1 || w->ne[3] != 1 || w->nb[0] != sizeof(float)) return nullptr;
  if (x->type != GGML_TYPE_F32 || x->nb[0] != sizeof(float) || x->ne[0] != w->ne[0] || ggml_nrows(x) != 1) {
    return nullptr;
  }
  return few_row_product_node(ctx, w, x, bias, residual, gemv_f32_op);
#else
  (void)ctx, (void)w, (void)x, (void)bias, (void)residual;
  return nullptr;
#endif
}

}  // namespace transcribe
