/*
 * Provides softmax over the rows of a tensor as graph nodes, using AVX2 kernels when the types,
 * layout and CPU allow. The kernels find the row's maximum, take exponentials relative to it and
 * divide by their sum. Builder functions choose between a custom op and ggml's own softmax, and
 * the op callbacks split the work among threads and call a kernel for each row. The scale reaches
 * the callbacks inside the userdata pointer itself. The panel form has no ggml substitute and
 * returns null when its conditions do not hold.
 */
#include "engine/blocks/softmax_rows.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "engine/blocks/avx2_exp.h"
#include "engine/blocks/avx2_reduce.h"
#include "engine/blocks/packed_matmul.h"

#if defined(__x86_64__) && defined(__GNUC__)
#include "engine/blocks/x86_intrinsics.h"
#define VELTO_SOFTMAX_X86 1
#endif

namespace transcribe {

namespace {

#if VELTO_SOFTMAX_X86

// Eight values of x, plus eight of `add` when given.
__attribute__((target("avx2,fma"))) inline __m256 load8_plus(const float* x, const float* add, int64_t i) {
  const __m256 v = _mm256_loadu_ps(x + i);
  return add != nullptr ? _mm256_add_ps(v, _mm256_loadu_ps(add + i)) : v;
}

// The row is padded to whole vectors with −inf in a small buffer for its tail, so every value
// goes through the same exp. With `add`, the row softmaxed is x + add, summed as it is read.
__attribute__((target("avx2,fma"))) void softmax_row_avx2(const float* x, const float* add, float* y, int64_t n,
                                                          float scale, float* log_sum = nullptr) {
  // The part made of whole vectors: n = 13 gives body 8, and the tail buffer holds the other 5
  // values and three of −inf.
  const int64_t body = n / 8 * 8;
  alignas(32) float tail[8];
  std::fill(tail, tail + 8, -std::numeric_limits<float>::infinity());
  for (int64_t i = body; i < n; ++i) tail[i - body] = add != nullptr ? x[i] + add[i] : x[i];
  __m256 vmax = _mm256_loadu_ps(tail);
  for (int64_t i = 0; i < body; i += 8) vmax = _mm256_max_ps(vmax, load8_plus(x, add, i));
  // The maximum is taken before scaling, which gives the maximum of the scaled row only for a
  // positive scale; the graph builders test for that.
  const float top = hmax8(vmax) * scale;
  // Written as a negated comparison so that a NaN is caught along with −inf. A row that is empty
  // or entirely −inf becomes zeros instead of being divided by a zero sum.
  if (!(top > -std::numeric_limits<float>::infinity())) {
    std::fill(y, y + n, 0.0f);
    if (log_sum != nullptr) *log_sum = -std::numeric_limits<float>::infinity();
    return;
  }
  const __m256 vs = _mm256_set1_ps(scale), vt = _mm256_set1_ps(top);
  __m256 sum = _mm256_setzero_ps();
  for (int64_t i = 0; i < body; i += 8) {
    // Subtracting the maximum leaves exponents of at most zero, apart from rounding. The largest
    // term is then about 1, so the sum neither overflows nor vanishes even for scores in the
    // thousands.
    const __m256 e = exp8_nonpositive(_mm256_fmsub_ps(load8_plus(x, add, i), vs, vt));
    _mm256_storeu_ps(y + i, e);
    sum = _mm256_add_ps(sum, e);
  }
  const __m256 et = exp8_nonpositive(_mm256_fmsub_ps(_mm256_load_ps(tail), vs, vt));
  sum = _mm256_add_ps(sum, et);
  _mm256_store_ps(tail, et);
  // Only the real tail values are copied out, so nothing is written past y + n.
  std::copy(tail, tail + (n - body), y + body);
  const float total = hsum8(sum);
  // The logarithm of the sum of exp(scale · x), with the subtracted maximum put back: for the row
  // {0, 0} top is 0, total is 2 and the result is about 0.693.
  if (log_sum != nullptr) *log_sum = top + std::log(total);
  const __m256 inv = _mm256_set1_ps(1.0f / total);
  for (int64_t i = 0; i < body; i += 8) _mm256_storeu_ps(y + i, _mm256_mul_ps(_mm256_loadu_ps(y + i), inv));
  for (int64_t i = body; i < n; ++i) y[i] *= _mm256_cvtss_f32(inv);
}

// scale · x + m for eight values, m F16.
__attribute__((target("avx2,fma,f16c"))) inline __m256 masked8(const float* x, const ggml_fp16_t* m, __m256 vs,
                                                               int64_t i) {
  const __m256 mv = _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(m + i)));
  // The scale applies to x alone and the mask is added as it is, unlike the kernel above, which
  // scales the sum x + add.
  return _mm256_fmadd_ps(_mm256_loadu_ps(x + i), vs, mv);
}

// softmax(scale · x + m) over a row, m an F16 mask row: the mask read twice (half the bytes of
// the scores) rather than added into a copy first.
__attribute__((target("avx2,fma,f16c"))) void softmax_row_masked_avx2(const float* x, const ggml_fp16_t* m, float* y,
                                                                      int64_t n, float scale) {
  const int64_t body = n / 8 * 8;
  alignas(32) float tail[8];
  std::fill(tail, tail + 8, -std::numeric_limits<float>::infinity());
  // The tail is stored already scaled and masked, so the later steps on it only subtract the
  // maximum.
  for (int64_t i = body; i < n; ++i) tail[i - body] = scale * x[i] + ggml_fp16_to_fp32(m[i]);
  const __m256 vs = _mm256_set1_ps(scale);
  __m256 vmax = _mm256_load_ps(tail);
  for (int64_t i = 0; i < body; i += 8) vmax = _mm256_max_ps(vmax, masked8(x, m, vs, i));
  // No multiplication by scale here, because the values compared were scaled already.
  const float top = hmax8(vmax);
  // A row whose positions are all masked with −inf yields zeros.
  if (!(top > -std::numeric_limits<float>::infinity())) {
    std::fill(y, y + n, 0.0f);
    return;
  }
  const __m256 vt = _mm256_set1_ps(top);
  __m256 sum = _mm256_setzero_ps();
  for (int64_t i = 0; i < body; i += 8) {
    const __m256 e = exp8_nonpositive(_mm256_sub_ps(masked8(x, m, vs, i), vt));
    _mm256_storeu_ps(y + i, e);
    sum = _mm256_add_ps(sum, e);
  }
  const __m256 et = exp8_nonpositive(_mm256_sub_ps(_mm256_load_ps(tail), vt));
  sum = _mm256_add_ps(sum, et);
  _mm256_store_ps(tail, et);
  std::copy(tail, tail + (n - body), y + body);
  const __m256 inv = _mm256_set1_ps(1.0f / hsum8(sum));
  for (int64_t i = 0; i < body; i += 8) _mm256_storeu_ps(y + i, _mm256_mul_ps(_mm256_loadu_ps(y + i), inv));
  for (int64_t i = body; i < n; ++i) y[i] *= _mm256_cvtss_f32(inv);
}

// Reads back the float whose bytes softmax_userdata placed in the pointer; the pointer is never
// dereferenced.
float softmax_scale(void* userdata) {
  float scale = 0.0f;
  std::memcpy(&scale, &userdata, sizeof scale);
  return scale;
}

// Carrying the value in the pointer means there is no allocation to keep alive until the graph
// runs. Starting from null gives the bytes beyond the float a defined value.
void* softmax_userdata(float scale) {
  void* userdata = nullptr;
  std::memcpy(&userdata, &scale, sizeof scale);
  return userdata;
}

void softmax_custom_op(ggml_tensor* dst, const ggml_tensor* a, int ith, int nth, void* userdata) {
  const float scale = softmax_scale(userdata);
  const int64_t n = a->ne[0], rows = ggml_nrows(a);
  // Consecutive threads share their boundary formula, so the ranges cover each row exactly once:
  // 10 rows over 4 threads split at 0, 2, 5, 7 and 10.
  for (int64_t r = rows * ith / nth; r < rows * (ith + 1) / nth; ++r) {
    // Stepping by r * n assumes rows without gaps, which is why softmax_rows asks for a contiguous
    // x.
    softmax_row_avx2(static_cast<const float*>(a->data) + r * n, nullptr, static_cast<float*>(dst->data) + r * n, n,
                     scale);
  }
}

// `b` is read through its own strides, row by row.
void softmax_plus_custom_op(ggml_tensor* dst, const ggml_tensor* a, const ggml_tensor* b, int ith, int nth,
                            void* userdata) {
  const float scale = softmax_scale(userdata);
  const int64_t n = a->ne[0], rows = ggml_nrows(a);
  for (int64_t r = rows * ith / nth; r < rows * (ith + 1) / nth; ++r) {
    // Turns the flat row number into indices: with ne[1] = 3 and ne[2] = 2, row 7 is i1 = 1, i2 =
    // 0, i3 = 1.
    const int64_t i1 = r % a->ne[1], i2 = r / a->ne[1] % a->ne[2], i3 = r / (a->ne[1] * a->ne[2]);
    const auto* add = reinterpret_cast<const float*>(static_cast<const char*>(b->data) + i1 * b->nb[1] +
                                                     i2 * b->nb[2] + i3 * b->nb[3]);
    softmax_row_avx2(static_cast<const float*>(a->data) + r * n, add, static_cast<float*>(dst->data) + r * n, n,
                     scale);
  }
}

// The mask's rows through its strides, broadcast over x's heads and lanes as ggml's softmax
// broadcasts them.
void softmax_masked_custom_op(ggml_tensor* dst, const ggml_tensor* a, const ggml_tensor* mask, int ith, int nth,
                              void* userdata) {
  const float scale = softmax_scale(userdata);
  const int64_t n = a->ne[0], rows = ggml_nrows(a);
  for (int64_t r = rows * ith / nth; r < rows * (ith + 1) / nth; ++r) {
    const int64_t i1 = r % a->ne[1], i2 = r / a->ne[1] % a->ne[2], i3 = r / (a->ne[1] * a->ne[2]);
    // The remainders repeat a mask dimension of size 1 over x's heads or lanes. The row index i1
    // has no remainder, so the mask needs at least as many rows as x.
    const auto* m = reinterpret_cast<const ggml_fp16_t*>(static_cast<const char*>(mask->data) + i1 * mask->nb[1] +
                                                         i2 % mask->ne[2] * mask->nb[2] +
                                                         i3 % mask->ne[3] * mask->nb[3]);
    softmax_row_masked_avx2(static_cast<const float*>(a->data) + r * n, m, static_cast<float*>(dst->data) + r * n, n,
                            scale);
  }
}

// The softmax of a panel's rows at a time into a buffer of the thread's own, which stays in its
// cache, and from there into the product's panel: the scores' probabilities go out to memory once,
// where a packing node of their own read them back and wrote them again.
void softmax_panels_custom_op(ggml_tensor* dst, int ith, int nth, void* userdata) {
  const float scale = softmax_scale(userdata);
  const ggml_tensor* a = dst->src[0];
  const ggml_tensor* b = dst->src[1];
  const int64_t n = a->ne[0], ne1 = a->ne[1], R = packed_panel_rows();
  // Panels per matrix, rounded up, since a panel does not span two matrices: 10 rows in panels of
  // 4 make 3 panels, the last with 2 rows.
  const int64_t per_batch = (ne1 + R - 1) / R, total = per_batch * a->ne[2] * a->ne[3];
  // One fixed distance between panel starts, short panels included, lets threads write their own
  // panels without knowing about the others.
  const int64_t stride = packed_panels_floats(n, 1, 1);
  thread_local std::vector<float> rows;
  // The buffer outlives the call, so later calls on the same thread can reuse its storage. It has
  // room for a full panel even when fewer rows are used.
  rows.resize(static_cast<size_t>(R * n));
  for (int64_t p = total * ith / nth; p < total * (ith + 1) / nth; ++p) {
    // With 3 panels per matrix, 4 rows per panel and 10 rows, p = 5 is matrix 1, first row 8,
    // count 2.
    const int64_t batch = p / per_batch, first = p % per_batch * R, count = std::min(R, ne1 - first);
    const int64_t i2 = batch % a->ne[2], i3 = batch / a->ne[2];
    for (int64_t i = 0; i < count; ++i) {
      const auto* x = reinterpret_cast<const float*>(static_cast<const char*>(a->data) + (first + i) * a->nb[1] +
                                                     i2 * a->nb[2] + i3 * a->nb[3]);
      // The node is created with one source when there is nothing to add, which leaves b null and
      // selects the plain softmax.
      const float* add = b == nullptr
                             ? nullptr
                             : reinterpret_cast<const float*>(static_cast<const char*>(b->data) +
                                                              (first + i) * b->nb[1] + i2 * b->nb[2] + i3 * b->nb[3]);
      softmax_row_avx2(x, add, rows.data() + i * n, n, scale);
    }
    pack_panel(rows.data(), count, n, static_cast<float*>(dst->data) + p * stride);
  }
}

#endif  // VELTO_SOFTMAX_X86

}  // namespace

void softmax_row(const float* x, float* y, int64_t n, float scale, float* log_sum) {
#if VELTO_SOFTMAX_X86
  // Goes directly to the kernel without the CPU and scale tests made by the graph builders, so the
  // caller must ensure AVX2 and FMA are available and the scale is positive.
  softmax_row_avx2(x, nullptr, y, n, scale, log_sum);
#else
  (void)x, (void)y, (void)n, (void)scale, (void)log_sum;
#endif
}

ggml_tensor* softmax_rows(ggml_context* ctx, ggml_tensor* x, float scale) {
#if VELTO_SOFTMAX_X86
  // Each condition matches a need of the kernel: floats, rows packed one after another, and a
  // maximum that survives scaling. Otherwise ggml's softmax does the work.
  if (x->type == GGML_TYPE_F32 && ggml_is_contiguous(x) && scale > 0.0f && packed_matmul_supported()) {
    return ggml_map_custom1(ctx, x, softmax_custom_op, GGML_N_TASKS_MAX, softmax_userdata(scale));
  }
#endif
  return ggml_soft_max_ext(ctx, x, nullptr, scale, 0.0f);
}

ggml_tensor* softmax_rows_plus(ggml_context* ctx, ggml_tensor* x, ggml_tensor* add, float scale) {
#if VELTO_SOFTMAX_X86
  // Only x has to be contiguous. For add it is enough that the floats within a row are adjacent,
  // because the callback finds its rows by stride; the shapes must match since nothing is
  // broadcast.
  if (x->type == GGML_TYPE_F32 && ggml_is_contiguous(x) && add->type == GGML_TYPE_F32 &&
      add->nb[0] == sizeof(float) && ggml_are_same_shape(x, add) && scale > 0.0f && packed_matmul_supported()) {
    return ggml_map_custom2(ctx, x, add, softmax_plus_custom_op, GGML_N_TASKS_MAX, softmax_userdata(scale));
  }
#endif
  // Adding first and scaling afterwards gives scale · (x + add), the same as the fused kernel. The
  // sum may still take the custom op in softmax_rows.
  return softmax_rows(ctx, ggml_add(ctx, x, add), scale);
}

// Returns the probabilities already packed for the matrix product. The caller must handle null by
// taking another route.
ggml_tensor* softmax_rows_panels(ggml_context* ctx, ggml_tensor* x, ggml_tensor* add, float scale) {
#if VELTO_SOFTMAX_X86
  const bool add_fits =
      add == nullptr || (add->type == GGML_TYPE_F32 && add->nb[0] == sizeof(float) && ggml_are_same_shape(x, add));
  // Rows of x may lie apart here, as the callback goes through the strides; only the elements
  // inside a row must be adjacent. The negated test also refuses a NaN scale.
  if (x->type != GGML_TYPE_F32 || x->nb[0] != sizeof(float) || !add_fits || !(scale > 0.0f) ||
      !packed_matmul_supported()) {
    return nullptr;
  }
  ggml_tensor* args[2] = {x, add};
  // The node is a flat run of floats holding the panels, so x's row and batch counts cannot be
  // read from its shape.
  return ggml_custom_4d(ctx, GGML_TYPE_F32, packed_panels_floats(x->ne[0], x->ne[1], x->ne[2] * x->ne[3]), 1, 1, 1,
                        args, add != nullptr ? 2 : 1, softmax_panels_custom_op, GGML_N_TASKS_MAX,
                        softmax_userdata(scale));
#else
  (void)ctx, (void)x, (void)add, (void)scale;
  return nullptr;
#endif
}

namespace {

// Both forms: a row's values are each read before its own output is stored over them (the
// maximum first, then each exp in place), so the kernel runs over x's own memory as well.
ggml_tensor* softmax_rows_masked_as(ggml_context* ctx, ggml_tensor* x, ggml_tensor* mask, float scale, bool inplace) {
#if VELTO_SOFTMAX_X86
  // The mask may have more rows than x, and its outer dimensions must divide those of x for the
  // remainders in the callback to repeat it evenly. The scale's sign is not tested because this
  // kernel scales before it looks for the maximum.
  if (x->type == GGML_TYPE_F32 && ggml_is_contiguous(x) && mask->type == GGML_TYPE_F16 &&
      mask->nb[0] == sizeof(ggml_fp16_t) && mask->ne[0] == x->ne[0] && mask->ne[1] >= x->ne[1] &&
      x->ne[2] % mask->ne[2] == 0 && x->ne[3] % mask->ne[3] == 0 && packed_matmul_supported()) {
    return (inplace ? ggml_map_custom2_inplace : ggml_map_custom2)(ctx, x, mask, softmax_masked_custom_op,
                                                                   GGML_N_TASKS_MAX, softmax_userdata(scale));
  }
#endif
  // A strided mask is packed first for ggml's softmax; the custom op above reads it through its
  // strides without a copy.
  ggml_tensor* m = ggml_is_contiguous(mask) ? mask : ggml_cont(ctx, mask);
  return inplace ? ggml_soft_max_ext_inplace(ctx, x, m, scale, 0.0f) : ggml_soft_max_ext(ctx, x, m, scale, 0.0f);
}

}  // namespace

ggml_tensor* softmax_rows_masked(ggml_context* ctx, ggml_tensor* x, ggml_tensor* mask, float scale) {
  return softmax_rows_masked_as(ctx, x, mask, scale, false);
}

// The result takes over x's memory, so no later node may still need the raw scores.
ggml_tensor* softmax_rows_masked_inplace(ggml_context* ctx, ggml_tensor* x, ggml_tensor* mask, float scale) {
  return softmax_rows_masked_as(ctx, x, mask, scale, true);
}

}  // namespace transcribe
