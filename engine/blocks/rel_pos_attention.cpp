#include "engine/blocks/rel_pos_attention.h"

#include <algorithm>
#include <vector>

#include "engine/blocks/conv_helpers.h"
#include "engine/blocks/softmax_rows.h"

namespace transcribe {

namespace {

// Rows [first, first + n) along ne1 of a 4-D view.
ggml_tensor* rows_view(ggml_context* ctx, ggml_tensor* t, int64_t first, int64_t n) {
  return ggml_view_4d(ctx, t, t->ne[0], n, t->ne[2], t->ne[3], t->nb[1], t->nb[2], t->nb[3], first * t->nb[1]);
}

// Joined pairwise along ne1, so no block's output is copied more than log2(blocks) times.
ggml_tensor* join_blocks(ggml_context* ctx, std::vector<ggml_tensor*> parts) {
  while (parts.size() > 1) {
    std::vector<ggml_tensor*> joined;
    for (size_t i = 0; i + 1 < parts.size(); i += 2) joined.push_back(ggml_concat(ctx, parts[i], parts[i + 1], 1));
    if (parts.size() % 2 != 0) joined.push_back(parts.back());
    parts.swap(joined);
  }
  return parts.front();
}

}  // namespace

ggml_tensor* rel_pos_attention_in_query_blocks(ggml_context* ctx, ggml_tensor* qu, ggml_tensor* qv, ggml_tensor* k,
                                               ggml_tensor* vt, ggml_tensor* p, float scale, size_t block_bytes) {
  const int64_t T = qu->ne[1];
  // A query row's scores: T content and T + n - 1 positional ones per head and batch.
  const int64_t row_bytes = 2 * T * qu->ne[2] * qu->ne[3] * static_cast<int64_t>(sizeof(float));
  // Whole register tiles of queries, and enough of them for the packed product.
  int64_t rows = std::max<int64_t>(static_cast<int64_t>(block_bytes) / std::max<int64_t>(row_bytes, 1), 48) / 6 * 6;
  if (rows >= T) rows = T;
  std::vector<ggml_tensor*> parts;
  for (int64_t first = 0, n = 0; first < T; first += n) {
    // The last block takes the remainder too, so no block falls below the packed product's rows.
    n = T - first < 2 * rows ? T - first : rows;
    ggml_tensor* qu_b = n == T ? qu : rows_view(ctx, qu, first, n);
    ggml_tensor* qv_b = n == T ? qv : rows_view(ctx, qv, first, n);
    // Queries first .. first + n - 1 read the position rows T - n - first .. 2T - 2 - first.
    ggml_tensor* p_b = rows_view(ctx, p, T - n - first, T + n - 1);
    ggml_tensor* ac = mul_mat_rows(ctx, k, qu_b);    // [T, n, H, B]
    ggml_tensor* bd = mul_mat_rows(ctx, p_b, qv_b);  // [T + n - 1, n, H, B]
    // Query r of the block and key j meet at column n - 1 - r + j: each row starts one column
    // earlier than the one before.
    ggml_tensor* shifted = ggml_view_4d(ctx, bd, T, n, bd->ne[2], bd->ne[3], bd->nb[1] - bd->nb[0], bd->nb[2],
                                        bd->nb[3], (n - 1) * bd->nb[0]);
    ggml_tensor* probs = softmax_rows_plus(ctx, ac, shifted, scale);
    parts.push_back(mul_mat_rows(ctx, vt, probs));  // [D, n, H, B]
  }
  return join_blocks(ctx, parts);
}

}  // namespace transcribe
