/*
 * Builds the ggml graph of a SAN-M encoder; nothing is computed here except the position table,
 * which is written straight into a float vector. The stack function threads one tensor through the
 * first layer, the main layers, a norm, the second layers and a last norm. Each layer normalises
 * its input, runs attention, then normalises again and runs the feed-forward part. Inside
 * attention, one projection yields queries, keys and values, and the values also feed the FSMN
 * memory. That memory already carries the residual when it is handed to the output projection as
 * the term to add.
 */
#include "engine/blocks/sanm.h"

#include <algorithm>
#include <cmath>

#include "engine/blocks/attention.h"
#include "engine/blocks/conv_helpers.h"
#include "engine/blocks/depthwise_time.h"

namespace transcribe {

namespace {

// Copies elements first to first + n of dimension 0 into a contiguous tensor. The view keeps the
// strides of t, so its rows lie apart until ggml_cont packs them.
ggml_tensor* rows(ggml_context* ctx, ggml_tensor* t, int64_t first, int64_t n) {
  return ggml_cont(ctx, ggml_view_3d(ctx, t, n, t->ne[1], t->ne[2], t->nb[1], t->nb[2], first * t->nb[0]));
}

}  // namespace

ggml_tensor* sanm_fsmn_block(ggml_context* ctx, ggml_tensor* v, ggml_tensor* weight, int32_t kernel,
                             ggml_tensor* mask, ggml_tensor* residual) {
  // One node instead of the copy, the kernel's transpose, the convolution and the adds.
  if (kernel % 2 == 1) {
    // A null result means the fused node does not apply, and the separate nodes below build the
    // same sum.
    if (ggml_tensor* fused = fsmn_memory(ctx, v, weight, (kernel - 1) / 2, mask, residual)) return fused;
  }
  v = contiguous(ctx, v);
  // The mask goes on before the convolution, so masked frames add nothing to their neighbours; the
  // v added at the end is the unmasked one.
  ggml_tensor* m = contiguous(ctx, mask != nullptr ? ggml_mul(ctx, v, mask) : v);  // [d, T, B]
  // Padding on each side that keeps T for an odd kernel, as the add with v needs: kernel 11 gives
  // P = 5 and T + 10 - 11 + 1 = T frames.
  const int P = (kernel - 1) / 2;
  const int64_t d = m->ne[0], T = m->ne[1], B = m->ne[2];
  ggml_tensor* conv = nullptr;
  if (T > 1 && d > 2) {
    conv = depthwise_conv_channels_last(ctx, m, weight, P);  // no transposes around it
  } else {
    ggml_tensor* mt = ggml_cont(ctx, ggml_transpose(ctx, m));  // [T, d, B]
    if (B < 2) {
      conv = conv1d_depthwise(ctx, weight, mt, 1, P, 1);
    } else {
      // With several batches the depthwise job is phrased as a 2D one: time is the width, the
      // height is 1, and the d channels each have their own kernel. Padding therefore applies to
      // the width only.
      ggml_tensor* w4 = ggml_reshape_4d(ctx, weight, kernel, 1, 1, d);
      ggml_tensor* x4 = ggml_reshape_4d(ctx, mt, T, 1, d, B);
      conv = ggml_conv_2d_dw_direct(ctx, w4, x4, 1, 1, P, 0, 1, 1);
      conv = ggml_reshape_3d(ctx, ggml_cont(ctx, conv), conv->ne[0], d, B);
    }
    conv = ggml_cont(ctx, ggml_transpose(ctx, conv));  // [d, T, B]
  }
  ggml_tensor* memory = ggml_add(ctx, conv, v);
  return residual != nullptr ? ggml_add(ctx, memory, residual) : memory;
}

ggml_tensor* sanm_self_attention(ggml_context* ctx, ggml_tensor* x, const SanmLayerWeights& w,
                                 const SanmAttentionOptions& o, ggml_tensor* residual) {
  // d must be a multiple of H, since the heads are later merged back into rows of dh · H = d.
  const int64_t d = o.d_model, H = o.n_heads, dh = d / H, T = x->ne[1], B = x->ne[2];
  ggml_tensor* qkv = linear(ctx, w.qkv_w, x, w.qkv_b);  // [3d, T, B]
  const bool fused_attention = o.flash_attn == 1 && o.att_mask == nullptr;
  // The unmasked attention and the FSMN read the projection's thirds in place.
  const auto third = [&](int64_t i) {
    return fused_attention ? ggml_view_3d(ctx, qkv, d, T, B, qkv->nb[1], qkv->nb[2], i * d * qkv->nb[0])
                           : rows(ctx, qkv, i * d, d);
  };
  ggml_tensor* q = third(0);
  ggml_tensor* k = third(1);
  ggml_tensor* v = third(2);
  // Must come before v is split into heads, because the memory works on whole [d, T, B] rows.
  ggml_tensor* memory = sanm_fsmn_block(ctx, v, w.fsmn_w, o.fsmn_kernel, o.fsmn_mask, residual);
  ggml_set_name(memory, "sanm_fsmn");
  const auto heads = [&](ggml_tensor* t) {  // [d, T, B] -> [dh, T, H, B], where t lies
    // Taking the strides from t lets this work on a third still lying inside the 3d-wide
    // projection, where frames are nb[1] apart rather than d elements.
    return ggml_permute(ctx, ggml_view_4d(ctx, t, dh, H, T, B, dh * t->nb[0], t->nb[1], t->nb[2], 0), 0, 2, 1, 3);
  };
  q = heads(q);
  k = heads(k);
  v = heads(v);
  const float scale = 1.0f / std::sqrt(static_cast<float>(dh));
  ggml_tensor* out = nullptr;
  if (fused_attention) {
    out = attention_core(ctx, q, k, v, nullptr, scale, /*flash=*/true);  // [dh, H, T, B]
  } else {
    ggml_tensor* vt = ggml_cont(ctx, ggml_transpose(ctx, v));
    const TiledKeys keys = keys_for_score_products(ctx, k, vt, o.att_mask, q->ne[1]);
    out = attention_in_query_blocks(ctx, q, keys.k, keys.v, keys.mask, scale);  // [dh, T, H, B]
    // The heads must sit next to dh in memory before the reshape can join them into rows of d.
    out = ggml_cont(ctx, ggml_permute(ctx, out, 0, 2, 1, 3));  // [dh, H, T, B]
  }
  out = ggml_reshape_3d(ctx, out, d, T, B);
  // The memory (with the residual) is added as the projection's sums are stored.
  return linear_add(ctx, w.out_w, out, w.out_b, memory, 1.0f);
}

ggml_tensor* sanm_feed_forward(ggml_context* ctx, ggml_tensor* x, const SanmLayerWeights& w, ggml_tensor* residual) {
  ggml_tensor* h = ggml_relu(ctx, linear(ctx, w.ffn_w1, x, w.ffn_b1));
  return residual != nullptr ? linear_add(ctx, w.ffn_w2, h, w.ffn_b2, residual, 1.0f) : linear(ctx, w.ffn_w2, h, w.ffn_b2);
}

ggml_tensor* sanm_encoder_layer(ggml_context* ctx, ggml_tensor* x, const SanmLayerWeights& w,
                                const SanmAttentionOptions& o) {
  // The branch sees the normalised x, while the raw x travels along as the residual.
  x = sanm_self_attention(ctx, layer_norm_1e12(ctx, x, w.norm1_w, w.norm1_b), w, o, x);
  return sanm_feed_forward(ctx, layer_norm_1e12(ctx, x, w.norm2_w, w.norm2_b), w, x);
}

ggml_tensor* sanm_encoder_layer_first(ggml_context* ctx, ggml_tensor* x, const SanmLayerWeights& w,
                                      const SanmAttentionOptions& o) {
  // The residual argument is left at null here; the feed-forward part below does add y, which is
  // already d wide.
  ggml_tensor* y = sanm_self_attention(ctx, layer_norm_1e12(ctx, x, w.norm1_w, w.norm1_b), w, o);
  return sanm_feed_forward(ctx, layer_norm_1e12(ctx, y, w.norm2_w, w.norm2_b), w, y);
}

ggml_tensor* sanm_encoder_stack(ggml_context* ctx, ggml_tensor* x, const SanmEncoderWeights& w,
                                const SanmAttentionOptions& o, SanmEncoderTaps* taps) {
  SanmEncoderTaps t;
  // One stack's layers, with its first, middle and last output kept.
  const auto stack = [&](const std::vector<SanmLayerWeights>& layers, ggml_tensor** first, ggml_tensor** mid,
                         ggml_tensor** last) {
    // Each pass replaces the x captured by reference, so the next stage continues from it. With 5
    // layers mid is index 2; with 2 layers it is index 1, the same tensor as last.
    for (size_t i = 0; i < layers.size(); ++i) {
      x = sanm_encoder_layer(ctx, x, layers[i], o);
      if (i == 0) *first = x;
      if (i == layers.size() / 2) *mid = x;
      *last = x;
    }
  };
  x = t.first = sanm_encoder_layer_first(ctx, x, w.first, o);
  stack(w.main, &t.main_first, &t.main_mid, &t.main_last);
  x = t.after_norm = layer_norm_1e12(ctx, x, w.after_norm_w, w.after_norm_b);
  stack(w.tp, &t.tp_first, &t.tp_mid, &t.tp_last);
  x = t.tp_norm = layer_norm_1e12(ctx, x, w.tp_norm_w, w.tp_norm_b);
  if (taps != nullptr) *taps = t;
  return x;
}

void sinusoidal_position_encoding(std::vector<float>& out, int32_t dim, int32_t frames) {
  out.assign(static_cast<size_t>(std::max(frames, 0)) * static_cast<size_t>(std::max(dim, 0)), 0.0f);
  // Also keeps the divisor half - 1 below from being zero, as it would be for dim 2 or 3.
  if (dim < 4 || frames < 1) return;
  const int32_t half = dim / 2;
  // For dim 4, half is 2 and inv becomes {1, 0.0001}, so the first row is sin(1), sin(0.0001),
  // cos(1), cos(0.0001).
  const double increment = -9.210340371976184 / (half - 1);
  std::vector<double> inv(static_cast<size_t>(half));
  for (int32_t i = 0; i < half; ++i) inv[i] = std::exp(increment * i);
  for (int32_t t = 0; t < frames; ++t) {
    const double p = t + 1;
    float* row = &out[static_cast<size_t>(t) * dim];
    for (int32_t i = 0; i < half; ++i) {
      row[i] = static_cast<float>(std::sin(p * inv[i]));
      // An odd dim leaves its last column at the zero from assign: dim 5 fills columns 0 to 3.
      row[half + i] = static_cast<float>(std::cos(p * inv[i]));
    }
  }
}

}  // namespace transcribe
