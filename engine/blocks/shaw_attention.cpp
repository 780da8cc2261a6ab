#include "engine/blocks/shaw_attention.h"

#include <cmath>

#include "engine/blocks/conv_helpers.h"
#include "engine/core/log.h"

namespace transcribe {

ggml_tensor* shaw_rel_to_abs(ggml_context* ctx, ggml_tensor* x) {
  const int64_t n = x->ne[0], m = x->ne[1], b = x->ne[2], c = x->ne[3];
  ggml_tensor* padded = ggml_pad_ext(ctx, x, 1, 0, 0, 0, 0, 0, 0, 0);  // [n + 1, m, b, c]
  padded = ggml_cont(ctx, padded);
  ggml_tensor* r = ggml_reshape_4d(ctx, padded, m, n + 1, b, c);
  const size_t es = ggml_element_size(r);
  ggml_tensor* dropped = ggml_view_4d(ctx, r, m, n, b, c, r->nb[1], r->nb[2], r->nb[3], m * es);
  return ggml_reshape_4d(ctx, ggml_cont(ctx, dropped), n, m, b, c);
}

namespace granite_conformer {

ggml_tensor* shaw_block_attn(ggml_context* ctx, ggml_tensor* x, ggml_tensor* zero_pad, ggml_tensor* rel_idx,
                             ggml_tensor* block_mask, const ShawAttentionWeights& w, int32_t n_heads,
                             int32_t d_head, float eps, int64_t blocks, int64_t T_enc, ggml_tensor* dist_rows) {
  const int64_t c = static_cast<int64_t>(static_cast<uint32_t>(blocks & 0xFFFFFFFF));
  const int64_t n = static_cast<int64_t>(static_cast<uint32_t>(static_cast<uint64_t>(blocks) >> 32));
  const int64_t H = n_heads, dh = d_head, B = x->ne[2], T_pad = n * c, g = n * B;
  ggml_tensor* s = layer_norm_eps(ctx, x, w.norm_w, w.norm_b, eps);
  if (T_enc < T_pad) {
    if (zero_pad == nullptr) {
      transcribe_log(TRANSCRIBE_LOG_ERROR, "granite_conformer::shaw_block_attn: zero_pad is null but T_pad > T_enc");
      return nullptr;
    }
    s = ggml_concat(ctx, s, zero_pad, 1);  // [D, n·c, B]
  }
  ggml_tensor* Q = linear(ctx, w.q_w, s, nullptr);    // [H·dh, n·c, B]
  ggml_tensor* KV = linear(ctx, w.kv_w, s, nullptr);  // [2·H·dh, n·c, B]
  auto part = [&](int64_t first) {
    return ggml_cont(ctx, ggml_view_3d(ctx, KV, H * dh, KV->ne[1], KV->ne[2], KV->nb[1], KV->nb[2],
                                       first * KV->nb[0]));
  };
  auto blockwise = [&](ggml_tensor* t) {  // [H·dh, n·c, B] -> [dh, c, H, g]
    return ggml_permute(ctx, ggml_reshape_4d(ctx, t, dh, H, c, g), 0, 2, 1, 3);
  };
  // Contiguous: both score products (keys and relative distances) take it as their right-hand
  // side, and the tiled CPU kernels refuse a strided one.
  ggml_tensor* q = ggml_cont(ctx, blockwise(Q));
  ggml_tensor* k = blockwise(part(0));
  ggml_tensor* v = blockwise(part(H * dh));
  ggml_tensor* E = mul_mat_rows(ctx, k, q);  // [c_k, c_q, H, g]

  ggml_tensor* F = nullptr;
  if (dist_rows != nullptr) {
    ggml_tensor* R = ggml_get_rows(ctx, w.rel_table, dist_rows);  // [dh, n_dist]
    // The tiled CPU kernels take the product only for a multiple of four rows (2c - 1 never
    // is); zero rows round it up and are left out of the view the skew reads.
    const int64_t n_dist = R->ne[1], n_rows = (n_dist + 3) / 4 * 4;
    if (n_rows != n_dist) R = ggml_pad(ctx, R, 0, static_cast<int>(n_rows - n_dist), 0, 0);
    ggml_tensor* rel = ggml_mul_mat(ctx, R, q);  // [n_rows, c, H, g]
    if (n_rows != n_dist) rel = ggml_view_4d(ctx, rel, n_dist, c, H, g, rel->nb[1], rel->nb[2], rel->nb[3], 0);
    rel = shaw_rel_to_abs(ctx, rel);
    F = ggml_cont(ctx, ggml_view_4d(ctx, rel, c, c, H, g, rel->nb[1], rel->nb[2], rel->nb[3], 0));
  } else {
    ggml_tensor* R = ggml_get_rows(ctx, w.rel_table, rel_idx);  // [dh, c·c], index i·c + j
    R = ggml_reshape_4d(ctx, R, dh, c, c, 1);                    // [dh, j, i, 1]
    ggml_tensor* qi = ggml_reshape_4d(ctx, q, dh, 1, c, H * g);  // [dh, 1, i, H·g]
    F = ggml_reshape_4d(ctx, ggml_mul_mat(ctx, R, qi), c, c, H, g);              // [j, i, H, g]
  }
  ggml_tensor* scores = ggml_scale(ctx, ggml_add(ctx, E, F), 1.0f / std::sqrt(static_cast<float>(dh)));
  if (block_mask != nullptr) scores = ggml_add(ctx, scores, ggml_reshape_4d(ctx, block_mask, c, c, 1, g));
  ggml_tensor* p = ggml_soft_max(ctx, scores);
  ggml_tensor* vt = ggml_cont(ctx, ggml_transpose(ctx, v));  // [c, dh, H, g]
  ggml_tensor* out = mul_mat_rows(ctx, vt, p);               // [dh, c, H, g]
  out = ggml_cont(ctx, ggml_permute(ctx, out, 0, 2, 1, 3));  // [dh, H, c, g]
  out = ggml_reshape_3d(ctx, out, H * dh, T_pad, B);
  if (T_enc < T_pad) out = ggml_cont(ctx, ggml_view_3d(ctx, out, H * dh, T_enc, B, out->nb[1], out->nb[2], 0));
  return linear(ctx, w.out_w, out, w.out_b);
}

}  // namespace granite_conformer

}  // namespace transcribe
