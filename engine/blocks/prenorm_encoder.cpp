/*
 * Adds the graph nodes of one encoder block to ctx; the arithmetic runs later, when the graph is
 * computed. The normed input is projected to queries, keys and values, split into heads, attended
 * and added back to x. That sum is normed again, passed through the two feed-forward layers and
 * added to itself.
 */
#include "engine/blocks/prenorm_encoder.h"

#include <cmath>

#include "engine/blocks/attention.h"
#include "engine/blocks/conv_helpers.h"
#include "engine/blocks/gelu.h"

namespace transcribe {
namespace {

// [D, T, B] → [hd, T, H, B], contiguous.
ggml_tensor* prenorm_heads(ggml_context* ctx, ggml_tensor* x, int32_t n_heads) {
  const int64_t D = x->ne[0], T = x->ne[1], B = x->ne[2];
  // With D = 512 and 8 heads this gives [64, 8, T, B]. D must be a multiple of n_heads, or ggml's
  // reshape fails on the element count.
  ggml_tensor* h = ggml_reshape_4d(ctx, ggml_cont(ctx, x), D / n_heads, n_heads, T, B);
  return ggml_cont(ctx, ggml_permute(ctx, h, 0, 2, 1, 3));
}

}  // namespace

ggml_tensor* prenorm_encoder_block(ggml_context* ctx, ggml_tensor* x, ggml_tensor* mask, const PrenormEncoderLayer& w,
                                   int32_t n_heads, bool flash, const PrenormOptions& options) {
  const int64_t D = x->ne[0], T = x->ne[1], B = x->ne[2];
  const float scale = 1.0f / std::sqrt(static_cast<float>(D / n_heads));
  ggml_tensor* h = layer_norm_eps(ctx, x, w.norm_attn_w, w.norm_attn_b, options.eps);
  ggml_tensor* q = prenorm_heads(ctx, linear(ctx, w.q_w, h, w.q_b), n_heads);
  ggml_tensor* k = prenorm_heads(ctx, linear(ctx, w.k_w, h, w.k_b), n_heads);
  ggml_tensor* v = prenorm_heads(ctx, linear(ctx, w.v_w, h, w.v_b), n_heads);
  ggml_tensor* a = attention_core(ctx, q, k, v, mask, scale, flash);  // [hd, H, T, B]
  // The heads of one frame already lie side by side, so a reshape alone joins them.
  a = ggml_reshape_3d(ctx, a, D, T, B);
  x = ggml_add(ctx, x, linear(ctx, w.out_w, a, w.out_b));
  h = layer_norm_eps(ctx, x, w.norm_ffn_w, w.norm_ffn_b, options.eps);
  h = linear(ctx, w.fc1_w, h, w.fc1_b);
  h = options.relu ? ggml_relu(ctx, h) : gelu_exact(ctx, h);
  return ggml_add(ctx, x, linear(ctx, w.fc2_w, h, w.fc2_b));
}

}  // namespace transcribe
