/*
 * Computes layer norm, a gated linear unit and SiLU one row at a time with AVX2, SiLU also with
 * AVX-512, and offers the first two as ggml custom nodes. The builders check CPU, type and layout
 * and return null where the kernels do not apply. Otherwise ggml calls the node's op on every
 * thread with ith and nth, and each call works through its own range of rows. The exported row
 * functions reach the same kernels without a CPU check, so that check is the caller's.
 */
#include "engine/blocks/row_kernels.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "engine/blocks/avx2_exp.h"
#include "engine/blocks/packed_matmul.h"

#if defined(__x86_64__) && defined(__GNUC__)
#include "engine/blocks/x86_intrinsics.h"
#define VELTO_ROWS_X86 1
#endif

namespace transcribe {

namespace {

#if VELTO_ROWS_X86

// Adds the low four floats of v, then the high four, to the same four double lanes, so each lane
// takes two values per call.
__attribute__((target("avx2,fma"))) inline __m256d widen_sum(__m256d acc, __m256 v) {
  acc = _mm256_add_pd(acc, _mm256_cvtps_pd(_mm256_castps256_ps128(v)));
  return _mm256_add_pd(acc, _mm256_cvtps_pd(_mm256_extractf128_ps(v, 1)));
}

__attribute__((target("avx2,fma"))) inline double hsum4d(__m256d v) {
  const __m128d s = _mm_add_pd(_mm256_castpd256_pd128(v), _mm256_extractf128_pd(v, 1));
  return _mm_cvtsd_f64(_mm_add_sd(s, _mm_unpackhi_pd(s, s)));
}

__attribute__((target("avx2,fma"))) void layer_norm_row_avx2(const float* x, const float* weight, const float* bias,
                                                             float* y, int64_t n, float eps) {
  // The vector loops cover whole groups of eight and the scalar loops the rest: n = 13 gives body
  // 8 and leaves 5.
  const int64_t body = n / 8 * 8;
  __m256d acc = _mm256_setzero_pd();
  for (int64_t i = 0; i < body; i += 8) acc = widen_sum(acc, _mm256_loadu_ps(x + i));
  double sum = hsum4d(acc);
  for (int64_t i = body; i < n; ++i) sum += x[i];
  // The mean is rounded to float once, so the vector and scalar parts subtract exactly the same
  // value.
  const float mean = static_cast<float>(sum) / static_cast<float>(n);
  const __m256 vmean = _mm256_set1_ps(mean);
  // A second pass sums the squares of centred values. Squaring x itself would lose the variance in
  // rounding when the mean is large against the spread.
  acc = _mm256_setzero_pd();
  for (int64_t i = 0; i < body; i += 8) {
    const __m256 v = _mm256_sub_ps(_mm256_loadu_ps(x + i), vmean);
    acc = widen_sum(acc, _mm256_mul_ps(v, v));
  }
  double squares = hsum4d(acc);
  for (int64_t i = body; i < n; ++i) squares += static_cast<double>((x[i] - mean) * (x[i] - mean));
  // The variance divides by n, not n - 1. eps sits inside the root, so a constant row still gets a
  // finite scale: squares 0 and eps 1e-5 give about 316.
  const float scale = 1.0f / std::sqrt(static_cast<float>(squares / static_cast<double>(n)) + eps);
  // ((x − mean) · scale) · weight + bias, each step rounded as its own node would round it.
  const __m256 vscale = _mm256_set1_ps(scale);
  for (int64_t i = 0; i < body; i += 8) {
    __m256 v = _mm256_mul_ps(_mm256_sub_ps(_mm256_loadu_ps(x + i), vmean), vscale);
    if (weight != nullptr) v = _mm256_mul_ps(v, _mm256_loadu_ps(weight + i));
    if (bias != nullptr) v = _mm256_add_ps(v, _mm256_loadu_ps(bias + i));
    _mm256_storeu_ps(y + i, v);
  }
  for (int64_t i = body; i < n; ++i) {
    float v = (x[i] - mean) * scale;
    if (weight != nullptr) v *= weight[i];
    if (bias != nullptr) v += bias[i];
    y[i] = v;
  }
}

__attribute__((target("avx2,fma"))) void glu_row_avx2(const float* h, float* y, int64_t d) {
  const float* g = h + d;
  int64_t i = 0;
  for (; i + 8 <= d; i += 8) {
    _mm256_storeu_ps(y + i, _mm256_mul_ps(_mm256_loadu_ps(h + i), sigmoid8(_mm256_loadu_ps(g + i))));
  }
  // With d = 21 two full vectors cover 16 values and 5 go through the zeroed buffers. A direct
  // load here would run into the gates on one side and past the row's end on the other.
  if (i < d) {
    alignas(32) float a[8] = {}, b[8] = {};
    std::copy(h + i, h + d, a);
    std::copy(g + i, g + d, b);
    _mm256_store_ps(a, _mm256_mul_ps(_mm256_load_ps(a), sigmoid8(_mm256_load_ps(b))));
    std::copy(a, a + (d - i), y + i);
  }
}

// Takes pointers rather than vectors because silu_row, its caller, is compiled without the AVX2
// target and cannot use the intrinsics or pass __m256 itself.
__attribute__((target("avx2,fma"))) void silu_store8(float* y, const float* x) {
  _mm256_storeu_ps(y, silu8(_mm256_loadu_ps(x)));
}

__attribute__((target("avx512f"))) void silu_row_avx512(const float* x, float* y, int64_t n) {
  int64_t i = 0;
  for (; i + 16 <= n; i += 16) _mm512_storeu_ps(y + i, silu16(_mm512_loadu_ps(x + i)));
  if (i < n) {
    alignas(64) float t[16] = {};
    std::copy(x + i, x + n, t);
    _mm512_store_ps(t, silu16(_mm512_load_ps(t)));
    std::copy(t, t + (n - i), y + i);
  }
}

// The address of row r of a [ne0, ne1, ne2, ne3] tensor.
const float* row_at(const ggml_tensor* t, int64_t r) {
  // Rows count through ne1 first, then ne2, then ne3: with ne1 = 9 and ne2 = 3, row 20 is i1 = 2,
  // i2 = 2, i3 = 0. Going through the strides lets x be a view with gaps between its rows.
  const int64_t i1 = r % t->ne[1], i2 = r / t->ne[1] % t->ne[2], i3 = r / (t->ne[1] * t->ne[2]);
  return reinterpret_cast<const float*>(static_cast<const char*>(t->data) + i1 * t->nb[1] + i2 * t->nb[2] +
                                        i3 * t->nb[3]);
}

// The norm's parameters in the node's userdata: eps's bits, and whether src[1] (then src[2]) holds
// the weight and the bias.
constexpr uint64_t kNormHasWeight = uint64_t{1} << 32;
// Both flags lie above the low 32 bits, which eps fills completely.
constexpr uint64_t kNormHasBias = uint64_t{1} << 33;

// The settings are stored in the pointer's own eight bytes, so there is nothing to allocate or
// keep alive until the graph runs. The result is not an address and must not be dereferenced.
void* norm_userdata(float eps, bool weight, bool bias) {
  uint32_t bits = 0;
  std::memcpy(&bits, &eps, sizeof bits);
  const uint64_t word = bits | (weight ? kNormHasWeight : 0) | (bias ? kNormHasBias : 0);
  void* userdata = nullptr;
  std::memcpy(&userdata, &word, sizeof word);
  return userdata;
}

void layer_norm_custom_op(ggml_tensor* dst, int ith, int nth, void* userdata) {
  uint64_t word = 0;
  std::memcpy(&word, &userdata, sizeof word);
  const auto bits = static_cast<uint32_t>(word);
  float eps = 0.0f;
  std::memcpy(&eps, &bits, sizeof eps);
  const bool has_weight = (word & kNormHasWeight) != 0;
  const ggml_tensor* x = dst->src[0];
  const float* w = has_weight ? static_cast<const float*>(dst->src[1]->data) : nullptr;
  // The builder packs its operands without gaps, so the bias is src[1] when there is no weight and
  // src[2] when there is.
  const float* b = (word & kNormHasBias) != 0 ? static_cast<const float*>(dst->src[has_weight ? 2 : 1]->data) : nullptr;
  const int64_t n = x->ne[0], rows = ggml_nrows(x);
  // Neighbouring threads share their boundary, so no row is missed or done twice: 27 rows on 4
  // threads split at 0, 6, 13, 20 and 27. With more threads than rows some ranges are empty.
  for (int64_t r = rows * ith / nth; r < rows * (ith + 1) / nth; ++r) {
    layer_norm_row_avx2(row_at(x, r), w, b, static_cast<float*>(dst->data) + r * n, n, eps);
  }
}

void glu_custom_op(ggml_tensor* dst, int ith, int nth, void* /*userdata*/) {
  const ggml_tensor* h = dst->src[0];
  const int64_t d = dst->ne[0], rows = ggml_nrows(dst);
  for (int64_t r = rows * ith / nth; r < rows * (ith + 1) / nth; ++r) {
    // Rows are found by plain offsets, 2d floats apart in h and d in dst, which is why glu_rows
    // insists on a contiguous h.
    glu_row_avx2(static_cast<const float*>(h->data) + r * 2 * d, static_cast<float*>(dst->data) + r * d, d);
  }
}

// An absent operand fits. A present one must hold exactly one row of n values, as the kernel
// applies the same weight and bias to each row.
bool fits_row(const ggml_tensor* t, int64_t n) {
  return t == nullptr || (t->type == GGML_TYPE_F32 && ggml_is_contiguous(t) && ggml_nelements(t) == n);
}

#endif  // VELTO_ROWS_X86

}  // namespace

ggml_tensor* layer_norm_rows(ggml_context* ctx, ggml_tensor* x, ggml_tensor* weight, ggml_tensor* bias, float eps) {
#if VELTO_ROWS_X86
  // Only nb[0] is checked, since the kernel loads neighbouring floats within a row and row_at
  // handles the other strides.
  if (!packed_matmul_supported() || x->type != GGML_TYPE_F32 || x->nb[0] != sizeof(float)) return nullptr;
  if (!fits_row(weight, x->ne[0]) || !fits_row(bias, x->ne[0])) return nullptr;
  ggml_tensor* args[3] = {x, nullptr, nullptr};
  int n_args = 1;
  if (weight != nullptr) args[n_args++] = weight;
  if (bias != nullptr) args[n_args++] = bias;
  return ggml_custom_4d(ctx, GGML_TYPE_F32, x->ne[0], x->ne[1], x->ne[2], x->ne[3], args, n_args, layer_norm_custom_op,
                        GGML_N_TASKS_MAX, norm_userdata(eps, weight != nullptr, bias != nullptr));
#else
  (void)ctx, (void)x, (void)weight, (void)bias, (void)eps;
  return nullptr;
#endif
}

ggml_tensor* glu_rows(ggml_context* ctx, ggml_tensor* h) {
#if VELTO_ROWS_X86
  // An odd ne0 cannot be split into values and gates.
  if (!packed_matmul_supported() || h->type != GGML_TYPE_F32 || !ggml_is_contiguous(h) || h->ne[0] % 2 != 0) {
    return nullptr;
  }
  ggml_tensor* args[1] = {h};
  return ggml_custom_4d(ctx, GGML_TYPE_F32, h->ne[0] / 2, h->ne[1], h->ne[2], h->ne[3], args, 1, glu_custom_op,
                        GGML_N_TASKS_MAX, nullptr);
#else
  (void)ctx, (void)h;
  return nullptr;
#endif
}

void layer_norm_row(const float* x, const float* weight, const float* bias, float* y, int64_t n, float eps) {
#if VELTO_ROWS_X86
  layer_norm_row_avx2(x, weight, bias, y, n, eps);
#else
  (void)x, (void)weight, (void)bias, (void)y, (void)n, (void)eps;
#endif
}

void silu_row(const float* x, float* y, int64_t n, bool wide) {
#if VELTO_ROWS_X86
  if (wide) {
    silu_row_avx512(x, y, n);
    return;
  }
  int64_t i = 0;
  for (; i + 8 <= n; i += 8) silu_store8(y + i, x + i);
  // The last n - i values pass through a zero-padded buffer, so nothing is read or written beyond
  // n.
  if (i < n) {
    alignas(32) float t[8] = {};
    std::copy(x + i, x + n, t);
    silu_store8(t, t);
    std::copy(t, t + (n - i), y + i);
  }
#else
  // For a very negative x the exponential overflows to infinity and the quotient becomes -0, not
  // NaN: x = -100 does this.
  for (int64_t i = 0; i < n; ++i) y[i] = x[i] / (1.0f + std::exp(-x[i]));
  (void)wide;
#endif
}

void glu_row(const float* h, float* y, int64_t d) {
#if VELTO_ROWS_X86
  glu_row_avx2(h, y, d);
#else
  (void)h, (void)y, (void)d;
#endif
}

}  // namespace transcribe
