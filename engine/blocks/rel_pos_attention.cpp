#include "engine/blocks/rel_pos_attention.h"

#include <utility>
#include <vector>

#include "engine/blocks/conv_helpers.h"
#include "engine/blocks/softmax_rows.h"

namespace transcribe {

ggml_tensor* rel_pos_attention_in_query_blocks(ggml_context* ctx, ggml_tensor* qu, ggml_tensor* qv, ggml_tensor* k,
                                               ggml_tensor* vt, ggml_tensor* p, float scale, size_t block_bytes) {
  const int64_t T = qu->ne[1];
  // A query row's scores: T content and T + n - 1 positional ones per head and batch.
  const int64_t row_bytes = 2 * T * qu->ne[2] * qu->ne[3] * static_cast<int64_t>(sizeof(float));
  std::vector<ggml_tensor*> parts;
  for (const auto& [first, n] : query_blocks(T, row_bytes, block_bytes)) {
    ggml_tensor* qu_b = n == T ? qu : query_rows(ctx, qu, first, n);
    ggml_tensor* qv_b = n == T ? qv : query_rows(ctx, qv, first, n);
    // Queries first .. first + n - 1 read the position rows T - n - first .. 2T - 2 - first.
    ggml_tensor* p_b = query_rows(ctx, p, T - n - first, T + n - 1);
    ggml_tensor* ac = mul_mat_rows(ctx, k, qu_b);    // [T, n, H, B]
    ggml_tensor* bd = mul_mat_rows(ctx, p_b, qv_b);  // [T + n - 1, n, H, B]
    // Query r of the block and key j meet at column n - 1 - r + j: each row starts one column
    // earlier than the one before.
    ggml_tensor* shifted = ggml_view_4d(ctx, bd, T, n, bd->ne[2], bd->ne[3], bd->nb[1] - bd->nb[0], bd->nb[2],
                                        bd->nb[3], (n - 1) * bd->nb[0]);
    parts.push_back(softmax_times_values(ctx, ac, shifted, vt, scale));  // [D, n, H, B]
  }
  return join_query_blocks(ctx, std::move(parts));
}

}  // namespace transcribe
