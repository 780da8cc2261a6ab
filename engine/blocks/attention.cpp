#include "engine/blocks/attention.h"

#include <cmath>

#include "engine/blocks/conv_helpers.h"

namespace transcribe {

ggml_tensor* attention_core(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, ggml_tensor* mask,
                            float scale, bool flash) {
  if (flash) {
    ggml_tensor* out = ggml_flash_attn_ext(ctx, q, k, v, mask, scale, 0.0f, 0.0f);  // [hd, H, n_q, L]
    ggml_flash_attn_ext_set_prec(out, GGML_PREC_F32);
    return out;
  }
  ggml_tensor* kc = ggml_cont(ctx, k);
  ggml_tensor* vt = ggml_cont(ctx, ggml_transpose(ctx, v));  // [n_kv, hd, H_kv, L]
  // The products broadcast over heads, so grouped keys and values need no copies.
  ggml_tensor* kq = mul_mat_rows(ctx, kc, q);  // [n_kv, n_q, H, L]
  kq = ggml_soft_max_ext(ctx, kq, mask, scale, 0.0f);
  ggml_tensor* out = mul_mat_rows(ctx, vt, kq);           // [hd, n_q, H, L]
  return ggml_cont(ctx, ggml_permute(ctx, out, 0, 2, 1, 3));  // [hd, H, n_q, L]
}

ggml_tensor* split_heads(ggml_context* ctx, ggml_tensor* x, int32_t n_heads) {
  const int64_t d = x->ne[0], n = x->ne[1];
  ggml_tensor* h = ggml_reshape_3d(ctx, ggml_cont(ctx, x), d / n_heads, n_heads, n);  // [hd, H, n]
  return ggml_permute(ctx, h, 0, 2, 1, 3);                                           // [hd, n, H]
}

ggml_tensor* multi_head_attention(ggml_context* ctx, ggml_tensor* x, ggml_tensor* src, const MhaWeights& w,
                                  int32_t n_heads, ggml_tensor* mask, bool flash) {
  const int64_t d = x->ne[0], n = x->ne[1];
  const float scale = 1.0f / std::sqrt(static_cast<float>(d / n_heads));
  ggml_tensor* q = split_heads(ctx, linear(ctx, w.q_w, x, w.q_b), n_heads);
  ggml_tensor* k = split_heads(ctx, linear(ctx, w.k_w, src, w.k_b), n_heads);
  ggml_tensor* v = split_heads(ctx, linear(ctx, w.v_w, src, w.v_b), n_heads);
  ggml_tensor* m = mask != nullptr ? ggml_cast(ctx, mask, GGML_TYPE_F16) : nullptr;
  // The fused kernel reads contiguous heads.
  if (flash) {
    q = ggml_cont(ctx, q);
    k = ggml_cont(ctx, k);
    v = ggml_cont(ctx, v);
  }
  ggml_tensor* out = attention_core(ctx, q, k, v, m, scale, flash);  // [hd, H, n]
  return linear(ctx, w.out_w, ggml_reshape_2d(ctx, out, d, n), w.out_b);
}

TiledKeys pad_keys_to_tiles(ggml_context* ctx, ggml_tensor* k, ggml_tensor* v, ggml_tensor* mask) {
  // The score added to a padded key; softmax turns it into a weight of exactly zero.
  constexpr float kTiledKeyHidden = -1e30f;
  const int64_t T = k->ne[1];
  const int64_t T_k = (T + kKeyTileWidth - 1) / kKeyTileWidth * kKeyTileWidth;
  if (T_k == T) return {k, v, mask};
  const int pad = static_cast<int>(T_k - T);
  // 1 at every padded key index (i + 0.5 - T > 0), 0 elsewhere.
  ggml_tensor* padded = ggml_step(
      ctx, ggml_scale_bias(ctx, ggml_arange(ctx, 0.0f, static_cast<float>(T_k), 1.0f), 1.0f, 0.5f - static_cast<float>(T)));
  ggml_tensor* hidden = ggml_reshape_4d(ctx, ggml_scale(ctx, padded, kTiledKeyHidden), T_k, 1, 1, 1);
  return {ggml_pad(ctx, k, 0, pad, 0, 0), ggml_pad(ctx, v, pad, 0, 0, 0),
          mask == nullptr ? hidden : ggml_add(ctx, ggml_pad(ctx, mask, pad, 0, 0, 0), hidden)};
}

TiledKeys keys_for_score_products(ggml_context* ctx, ggml_tensor* k, ggml_tensor* v, ggml_tensor* mask,
                                  int64_t n_queries) {
  if (packed_products_for_rows(n_queries)) return {k, v, mask};
  return pad_keys_to_tiles(ctx, k, v, mask);
}

}  // namespace transcribe
