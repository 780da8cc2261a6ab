/*
 * Builds a graph node that multiplies a weight by a centred position table while reading only the
 * first n of the table's 2n - 1 rows. At compute time two custom nodes sort the columns of the
 * weight and of the table into even and odd halves, views of those halves feed two packed
 * products, and a last node adds or subtracts the products row by row. Shapes are checked while
 * the graph is built; the ops run later, each thread on its own range of rows. A null return
 * leaves the caller to use another product.
 */
#include "engine/blocks/centred_pos_projection.h"

#include <cstdint>

#include "engine/blocks/conv_helpers.h"
#include "engine/blocks/packed_matmul.h"

#if defined(__x86_64__)
#include "engine/blocks/x86_intrinsics.h"
#endif

namespace transcribe {
namespace {

// Starts at `from` so that it can finish a row begun by a vector loop; 0 does the whole row.
// Values are only moved, so F16 passes through as raw 16-bit words.
template <typename T>
void split_row(const T* src, T* even, T* odd, int64_t half, int64_t from) {
  for (int64_t i = from; i < half; ++i) {
    even[i] = src[2 * i];
    odd[i] = src[2 * i + 1];
  }
}

#if defined(__x86_64__)
// 16 halves at a time: each 128-bit lane gathers its evens and odds, then the lanes' quarters
// are put in order.
__attribute__((target("avx2"))) int64_t split_row_f16_avx2(const uint16_t* src, uint16_t* even, uint16_t* odd,
                                                            int64_t half) {
  // In each lane, values 0, 2, 4, 6 go to the low eight bytes and 1, 3, 5, 7 to the high eight.
  // This shuffle cannot cross lanes, hence the pattern twice.
  const __m256i lanes = _mm256_setr_epi8(0, 1, 4, 5, 8, 9, 12, 13, 2, 3, 6, 7, 10, 11, 14, 15,  //
                                         0, 1, 4, 5, 8, 9, 12, 13, 2, 3, 6, 7, 10, 11, 14, 15);
  int64_t i = 0;
  for (; i + 8 <= half; i += 8) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + 2 * i));
    // The shuffle leaves quarters of evens, odds, evens, odds; 0xD8 takes them in the order 0, 2,
    // 1, 3, which puts all eight evens low and all eight odds high.
    const __m256i g = _mm256_permute4x64_epi64(_mm256_shuffle_epi8(v, lanes), 0xD8);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(even + i), _mm256_castsi256_si128(g));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(odd + i), _mm256_extracti128_si256(g, 1));
  }
  // The number of pairs done, a multiple of 8: for half = 20 it is 16, and split_row moves the
  // last 4.
  return i;
}
#endif

// src[0] w [in, out] -> each row's even columns, then its odd ones. Rows are shared by threads.
void split_weight_op(ggml_tensor* dst, int ith, int nth, void* /*userdata*/) {
  const ggml_tensor* w = dst->src[0];
  const int64_t half = w->ne[0] / 2, rows = w->ne[1];
  // A share ends where the next begins, so no row is missed or written twice: 37 rows on 3 threads
  // split as 0-11, 12-23 and 24-36.
  for (int64_t o = rows * ith / nth; o < rows * (ith + 1) / nth; ++o) {
    const char* src = static_cast<const char*>(w->data) + o * w->nb[1];
    char* out = static_cast<char*>(dst->data) + o * dst->nb[1];
    if (w->type == GGML_TYPE_F16) {
      const auto* s = reinterpret_cast<const uint16_t*>(src);
      auto* e = reinterpret_cast<uint16_t*>(out);
      int64_t from = 0;
#if defined(__x86_64__)
      if (__builtin_cpu_supports("avx2")) from = split_row_f16_avx2(s, e, e + half, half);
#endif
      split_row(s, e, e + half, half, from);
    } else {
      const auto* s = reinterpret_cast<const float*>(src);
      auto* e = reinterpret_cast<float*>(out);
      split_row(s, e, e + half, half, 0);
    }
  }
}

// src[0] pos_emb [in, 2n - 1] -> [in / 2, n, 2]: the sines of rows 0 .. n - 1 (positions n - 1
// down to 0), then their cosines.
void split_table_op(ggml_tensor* dst, int ith, int nth, void* /*userdata*/) {
  const ggml_tensor* pos = dst->src[0];
  const int64_t half = dst->ne[0], n = dst->ne[1];
  // n is the table's row count halved and rounded up, so the rows of negative positions are not
  // read.
  for (int64_t j = n * ith / nth; j < n * (ith + 1) / nth; ++j) {
    const auto* row = reinterpret_cast<const float*>(static_cast<const char*>(pos->data) + j * pos->nb[1]);
    auto* sines = reinterpret_cast<float*>(static_cast<char*>(dst->data) + j * dst->nb[1]);
    auto* cosines = reinterpret_cast<float*>(reinterpret_cast<char*>(sines) + dst->nb[2]);
    split_row(row, sines, cosines, half, 0);
  }
}

// src[0] S, src[1] C, both [out, n] by row j = position n - 1 - j -> [out, 2n - 1]: row j < n
// is C + S of position n - 1 - j; row j >= n, position -(j - n + 1), is C - S of the mirrored row.
void join_mirrored_op(ggml_tensor* dst, int ith, int nth, void* /*userdata*/) {
  const ggml_tensor* s = dst->src[0];
  const ggml_tensor* c = dst->src[1];
  const int64_t width = dst->ne[0], n = s->ne[1], rows = dst->ne[1];
  for (int64_t j = rows * ith / nth; j < rows * (ith + 1) / nth; ++j) {
    const bool ahead = j < n;
    // With n = 32, row 31 is position 0, row 32 (position -1) reads row 30 (position 1), and the
    // last row, 62, reads row 0 (position 31).
    const int64_t r = ahead ? j : 2 * n - 2 - j;
    const auto* sv = reinterpret_cast<const float*>(static_cast<const char*>(s->data) + r * s->nb[1]);
    const auto* cv = reinterpret_cast<const float*>(static_cast<const char*>(c->data) + r * c->nb[1]);
    auto* out = reinterpret_cast<float*>(static_cast<char*>(dst->data) + j * dst->nb[1]);
    if (ahead) {
      for (int64_t i = 0; i < width; ++i) out[i] = cv[i] + sv[i];
    } else {
      for (int64_t i = 0; i < width; ++i) out[i] = cv[i] - sv[i];
    }
  }
}

}  // namespace

// That the table is centred on 0 is the caller's promise: only types and shapes are looked at
// here, as the values need not exist while the graph is built.
ggml_tensor* centred_pos_projection(ggml_context* ctx, ggml_tensor* w, ggml_tensor* pos_emb) {
  const int64_t in = w->ne[0], out = w->ne[1], len = pos_emb->ne[1];
  if (w->type != GGML_TYPE_F32 && w->type != GGML_TYPE_F16) return nullptr;
  // The split walks a row as a plain array, so its elements must be adjacent; the rows themselves
  // may be strided.
  if (w->ne[2] != 1 || w->ne[3] != 1 || w->nb[0] != ggml_type_size(w->type)) return nullptr;
  if (in % 2 != 0 || len % 2 == 0 || pos_emb->ne[0] != in || pos_emb->type != GGML_TYPE_F32) return nullptr;
  if (pos_emb->nb[0] != sizeof(float) || pos_emb->ne[2] != 1 || pos_emb->ne[3] != 1) return nullptr;
  const int64_t n = (len + 1) / 2, half = in / 2;
  if (!packed_products_for_rows(n)) return nullptr;

  ggml_tensor* w_args[1] = {w};
  ggml_tensor* split_w = ggml_custom_4d(ctx, w->type, in, out, 1, 1, w_args, 1, split_weight_op, GGML_N_TASKS_MAX,
                                        nullptr);
  ggml_tensor* pos_args[1] = {pos_emb};
  ggml_tensor* split_pos = ggml_custom_4d(ctx, GGML_TYPE_F32, half, n, 2, 1, pos_args, 1, split_table_op,
                                          GGML_N_TASKS_MAX, nullptr);
  const size_t w_half = static_cast<size_t>(half) * ggml_type_size(w->type);
  // Both views keep the full row's stride and differ only in offset: at width 40 in F16 the odd
  // half starts 40 bytes in.
  ggml_tensor* w_sin = ggml_view_2d(ctx, split_w, half, out, split_w->nb[1], 0);
  ggml_tensor* w_cos = ggml_view_2d(ctx, split_w, half, out, split_w->nb[1], w_half);
  ggml_tensor* sines = ggml_view_2d(ctx, split_pos, half, n, split_pos->nb[1], 0);
  ggml_tensor* cosines = ggml_view_2d(ctx, split_pos, half, n, split_pos->nb[1], split_pos->nb[2]);
  ggml_tensor* s = packed_mul_mat(ctx, w_sin, sines);
  ggml_tensor* c = packed_mul_mat(ctx, w_cos, cosines);
  if (s == nullptr || c == nullptr) return nullptr;
  ggml_tensor* join_args[2] = {s, c};
  return ggml_custom_4d(ctx, GGML_TYPE_F32, out, len, 1, 1, join_args, 2, join_mirrored_op, GGML_N_TASKS_MAX,
                        nullptr);
}

}  // namespace transcribe
