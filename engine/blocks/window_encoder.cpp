#include "engine/blocks/window_encoder.h"

#include "engine/blocks/conv_helpers.h"
#include "engine/blocks/gelu.h"

namespace transcribe {
namespace {

// Time-major x [frames, c_in, W] through one stem convolution, its bias and GELU:
// [frames', d, W], still time-major (the next convolution's layout).
ggml_tensor* stem_conv(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b, int stride) {
  ggml_tensor* y = conv1d_im2col(ctx, w, x, stride, /*padding=*/1, /*dilation=*/1);  // [frames', d, W]
  y = ggml_add(ctx, y, ggml_reshape_2d(ctx, b, 1, b->ne[0]));
  return gelu_exact(ctx, y);
}

// [frames, d, W] → [d, frames, W] (2-D for one window).
ggml_tensor* channels_first(ggml_context* ctx, ggml_tensor* y) {
  if (y->ne[2] == 1) y = ggml_reshape_2d(ctx, y, y->ne[0], y->ne[1]);
  return ggml_cont(ctx, ggml_transpose(ctx, y));
}

}  // namespace

ggml_tensor* prenorm_gelu_ffn(ggml_context* ctx, ggml_tensor* x, const LayerNormWeights& norm,
                              const GeluFfnWeights& ffn) {
  ggml_tensor* h = layer_norm_1e5(ctx, x, norm.w, norm.b);
  h = gelu_exact(ctx, linear(ctx, ffn.fc1_w, h, ffn.fc1_b));
  return linear(ctx, ffn.fc2_w, h, ffn.fc2_b);
}

ggml_tensor* window_encoder_layer(ggml_context* ctx, ggml_tensor* x, const WindowEncoderLayer& layer, int32_t n_heads,
                                  bool flash) {
  const int64_t d = x->ne[0], T = x->ne[1], W = x->ne[2];
  ggml_tensor* h = layer_norm_1e5(ctx, x, layer.norm_attn.w, layer.norm_attn.b);
  x = ggml_add(ctx, x, multi_head_attention(ctx, h, h, layer.attn, n_heads, nullptr, flash));
  // The feed-forward takes every window's frames as rows of one product.
  if (W > 1) x = ggml_reshape_2d(ctx, x, d, T * W);
  x = ggml_add(ctx, x, prenorm_gelu_ffn(ctx, x, layer.norm_ffn, layer.ffn));
  return W > 1 ? ggml_reshape_3d(ctx, x, d, T, W) : x;
}

WindowEncoderTaps build_window_encoder(ggml_context* ctx, ggml_tensor* mel, const WindowEncoderWeights& w,
                                       const WindowEncoderOptions& o) {
  WindowEncoderTaps t;
  ggml_tensor* frames_first = o.time_major_mel ? mel : ggml_cont(ctx, ggml_transpose(ctx, mel));  // [F, n_mels, W]
  ggml_tensor* y0 = stem_conv(ctx, frames_first, w.conv0_w, w.conv0_b, 1);  // [F, d, W]
  // The second convolution reads the first one's time-major output as it stands; the channels-
  // first copy of it exists for a caller that dumps it.
  t.conv0 = channels_first(ctx, y0);
  t.conv1 = channels_first(ctx, stem_conv(ctx, y0, w.conv1_w, w.conv1_b, 2));  // [d, T, W]
  const int64_t d = t.conv1->ne[0], T = t.conv1->ne[1];
  t.pos_emb = T == w.pos_emb->ne[1] ? w.pos_emb : ggml_view_2d(ctx, w.pos_emb, d, T, w.pos_emb->nb[1], 0);
  t.embed = ggml_add(ctx, t.conv1, t.pos_emb);  // [d, T, W]: one table for every window
  ggml_tensor* x = t.embed;
  for (const WindowEncoderLayer& layer : w.layers) {
    x = window_encoder_layer(ctx, x, layer, o.n_heads, o.flash);
    t.blocks.push_back(x->ne[2] > 1 ? ggml_reshape_2d(ctx, x, d, x->ne[1] * x->ne[2]) : x);
  }
  if (x->ne[2] > 1) x = ggml_reshape_2d(ctx, x, d, x->ne[1] * x->ne[2]);
  t.out = layer_norm_1e5(ctx, x, w.final_norm.w, w.final_norm.b);
  return t;
}

}  // namespace transcribe
