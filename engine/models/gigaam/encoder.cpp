/*
 * Builds the ggml graph that turns mel features into encoder frames, and computes nothing itself.
 * build_encoder_graph declares the input tensors, sends the mel through subsample_stage twice,
 * swaps the axes so that each frame is a row, and runs gigaam_block once per layer. Padding masks
 * exist only for a batch of two or more with use_masks set; otherwise their pointers stay null,
 * and that null switches masking off along the way. The values of the subsampling masks come later
 * from fill_subsampling_mask, whose frame arithmetic has to agree with the lengths the two
 * convolutions produce.
 */
#include "engine/models/gigaam/encoder.h"

#include <algorithm>
#include <cmath>

#include "engine/blocks/attention.h"
#include "engine/blocks/conformer.h"
#include "engine/blocks/conv_helpers.h"
#include "engine/core/dump.h"
#include "engine/core/graph_room.h"
#include "engine/core/log.h"
#include "engine/core/session_compute.h"
#include "engine/models/gigaam/names.h"

namespace transcribe::gigaam {
namespace {

constexpr float kRotaryBase = 5000.0f;

// Convolution over time with stride 2, bias, ReLU and the stage's padding mask.
ggml_tensor* subsample_stage(ggml_context* ctx, ggml_tensor* x, ggml_tensor* weight, ggml_tensor* bias,
                             ggml_tensor* mask, int padding) {
  // Each stage turns T frames into (T-1)/2+1 when the kernel is odd and the padding is half of it,
  // so 100 mel frames become 50 and then 25.
  ggml_tensor* y = conv1d_im2col(ctx, weight, x, 2, padding, 1);  // [T_out, d, B]
  y = ggml_add(ctx, y, ggml_reshape_2d(ctx, bias, 1, bias->ne[0]));
  y = ggml_relu(ctx, y);
  // Zeroing the padded frames before the next stage lets its kernel read zeros past the end of a
  // short utterance, just as it would from the convolution's own padding in a single run.
  if (mask != nullptr) y = ggml_mul(ctx, y, mask);
  return y;
}

// Multi-head attention whose queries and keys come from the rotated input and values from the
// plain one. x [d, T, B] is the normalised block state.
ggml_tensor* rotary_attention(ggml_context* ctx, ggml_tensor* h, const ConformerLayerWeights& w, int32_t n_heads,
                              ggml_tensor* positions, ggml_tensor* attn_mask) {
  const int64_t d = h->ne[0], T = h->ne[1], B = h->ne[2], D = d / n_heads;
  // ggml's rope takes its positions along the third axis, so the heads are split off first and
  // time lands there. Each head's D values are then rotated as a unit.
  ggml_tensor* h4 = ggml_reshape_4d(ctx, h, D, n_heads, T, B);
  // The extension factor of 0 turns YaRN scaling off, so the trailing 32 and 1 have no effect and
  // this is plain rotary encoding over the whole head width.
  ggml_tensor* r = ggml_rope_ext(ctx, h4, positions, nullptr, static_cast<int>(D), GGML_ROPE_TYPE_NEOX, 0, kRotaryBase,
                                 1.0f, 0.0f, 1.0f, 32.0f, 1.0f);
  r = ggml_reshape_3d(ctx, r, d, T, B);
  ggml_tensor* q = linear(ctx, w.q_w, r, w.q_b);
  ggml_tensor* k = linear(ctx, w.k_w, r, w.k_b);
  // Values are projected from the unrotated state, so position affects only the attention scores
  // and not the content that is summed.
  ggml_tensor* v = linear(ctx, w.v_w, h, w.v_b);
  // [D, T, H, B] for queries and keys, [T, D, H, B] for values.
  q = ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_4d(ctx, q, D, n_heads, T, B), 0, 2, 1, 3));
  k = ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_4d(ctx, k, D, n_heads, T, B), 0, 2, 1, 3));
  v = ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_4d(ctx, v, D, n_heads, T, B), 1, 2, 0, 3));
  // Keys, values and mask are replaced together, because the products below need all three in
  // matching shapes.
  const TiledKeys keys = keys_for_score_products(ctx, k, v, attn_mask, q->ne[1]);
  k = keys.k;
  v = keys.v;
  attn_mask = keys.mask;
  // The usual 1/sqrt(D) scale uses the width of one head: d = 768 with 16 heads gives D = 48 and a
  // factor of about 0.144.
  ggml_tensor* ctxv = attention_in_query_blocks(ctx, q, k, v, attn_mask,
                                                 1.0f / std::sqrt(static_cast<float>(D)));  // [D, T_q, H, B]
  ctxv = ggml_cont(ctx, ggml_permute(ctx, ctxv, 0, 2, 1, 3));           // [D, H, T, B]
  return linear(ctx, w.out_w, ggml_reshape_3d(ctx, ctxv, d, T, B), w.out_b);
}

void call_stage(const StageHook& hook, const char* stage, ggml_tensor* t) {
  if (hook.fn != nullptr) hook.fn(hook.user, stage, t);
}

// Chains feed-forward, attention, convolution, second feed-forward and a closing norm. The
// attention residual is added here to the state before its norm, while the convolution module is
// handed both the normalised and the plain state.
ggml_tensor* gigaam_block(ggml_context* ctx, ggml_tensor* x, const ConformerLayerWeights& w, const GigaamHParams& hp,
                          const ConformerLayerOptions& o, ggml_tensor* positions, ggml_tensor* attn_mask,
                          const StageHook& hook) {
  ggml_tensor* cur = conformer_feed_forward(ctx, x, w.ff1_norm_w, w.ff1_norm_b, w.ff1_w1, w.ff1_b1, w.ff1_w2, w.ff1_b2);
  ggml_tensor* h = layer_norm_1e5(ctx, cur, w.att_norm_w, w.att_norm_b);
  cur = ggml_add(ctx, cur, rotary_attention(ctx, h, w, hp.n_heads, positions, attn_mask));
  call_stage(hook, "after_attn", cur);
  cur = conformer_conv_module(ctx, layer_norm_1e5(ctx, cur, w.conv_norm_w, w.conv_norm_b), w, o, cur);
  call_stage(hook, "after_conv", cur);
  cur = conformer_feed_forward(ctx, cur, w.ff2_norm_w, w.ff2_norm_b, w.ff2_w1, w.ff2_b1, w.ff2_w2, w.ff2_b2);
  cur = layer_norm_1e5(ctx, cur, w.final_norm_w, w.final_norm_b);
  call_stage(hook, "out", cur);
  return cur;
}

// The sizes are listed in ggml's order, fastest-varying axis first. The input flag makes the
// allocator give the tensor its memory at the start of the graph, so it can be filled before the
// run.
ggml_tensor* new_input(ggml_context* ctx, ggml_type type, std::initializer_list<int64_t> ne, const char* name) {
  const std::vector<int64_t> v(ne);
  ggml_tensor* t = ggml_new_tensor(ctx, type, static_cast<int>(v.size()), v.data());
  ggml_set_name(t, name);
  ggml_set_input(t);
  return t;
}

}  // namespace

GigaamEncoderGraph build_encoder_graph(ggml_context* ctx, const GigaamWeights& w, const GigaamHParams& hp,
                                       const GigaamEncoderOptions& options) {
  GigaamEncoderGraph g;
  const int32_t T = options.n_mel_frames;
  const int64_t B = options.batch < 2 ? 1 : options.batch;
  // A single utterance has nothing padded, so use_masks is ignored for a batch of one.
  const bool masks = B > 1 && options.use_masks;
  if (ctx == nullptr || T < 1) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "gigaam encoder: invalid arg (ctx=%p, n_mel_frames=%d)",
                   static_cast<void*>(ctx), T);
    return g;
  }
  g.mel_in = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, T, hp.num_mels, B);
  if (g.mel_in == nullptr) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "gigaam encoder: failed to allocate mel_in tensor");
    return g;
  }
  ggml_set_name(g.mel_in, "mel.in");
  ggml_set_input(g.mel_in);
  dump_mark_output(g.mel_in);
  // These lengths must equal the time axis that the two convolutions yield, or the mask products
  // would not broadcast.
  const int64_t T1 = (T - 1) / 2 + 1, Tp = subsampled_length(T);
  if (masks) {
    g.mask_s1 = new_input(ctx, GGML_TYPE_F32, {T1, 1, B}, "enc.pre_encode.mask_s1");
    g.mask_s2 = new_input(ctx, GGML_TYPE_F32, {Tp, 1, B}, "enc.pre_encode.mask_s2");
  }
  const int pad = (hp.subs_kernel_size - 1) / 2;
  ggml_tensor* x = subsample_stage(ctx, g.mel_in, w.pre_conv0_w, w.pre_conv0_b, g.mask_s1, pad);
  x = subsample_stage(ctx, x, w.pre_conv2_w, w.pre_conv2_b, g.mask_s2, pad);
  // The transpose is only a view with swapped strides; the copy makes it contiguous for the
  // reshapes that follow.
  x = ggml_cont(ctx, ggml_transpose(ctx, x));  // [d, T', B]
  ggml_set_name(x, "enc.subsample.out");
  g.taps.pre_encode_out = dump_mark_output(x);

  // One position vector serves the whole batch, since each utterance starts at frame 0 and padding
  // comes at its end.
  g.positions = new_input(ctx, GGML_TYPE_I32, {Tp}, "enc.positions");
  if (masks) {
    // The two axes of size 1 broadcast the mask over queries and heads, so a padded key is masked
    // for each of them.
    g.attn_pad_mask = new_input(ctx, GGML_TYPE_F32, {Tp, 1, 1, B}, "enc.attn_pad_mask");
    g.conv_pad_mask = new_input(ctx, GGML_TYPE_F32, {Tp, 1, B, 1}, "enc.conv_pad_mask");
  }
  ConformerLayerOptions o{};
  o.d_model = hp.d_model;
  o.n_heads = hp.n_heads;
  o.conv_kernel_size = hp.conv_kernel;
  o.conv_impl.pointwise_direct = use_direct_pointwise_conv(options.device_name);
  o.conv_norm_layer_norm = 1;
  o.conv_time_mask = g.conv_pad_mask == nullptr ? nullptr : ggml_reshape_3d(ctx, g.conv_pad_mask, Tp, 1, B);
  // The hook keeps a pointer to this local, which is fine only because it is called while the loop
  // below builds the nodes, not when the graph runs.
  Block0TapState tap_state{.taps = &g.taps, .prefix = "enc"};
  const StageHook block0 = block0_tap_hook(&tap_state);
  for (int32_t il = 0; il < hp.n_layers; ++il) {
    x = gigaam_block(ctx, x, w.blocks[static_cast<size_t>(il)], hp, o, g.positions, g.attn_pad_mask,
                     il == 0 ? block0 : StageHook{});
    g.block_outs.push_back(x);
    tap_block_output(&g.taps, il, hp.n_layers, x);
  }
  if (hp.n_layers < 1) {
    // Without blocks there is nothing to decode: the run refuses such a model.
    transcribe_log(TRANSCRIBE_LOG_ERROR, "gigaam: rnnt.encoded missing");
    // A blank record, so ok() is false and no tensor of the unfinished graph is handed out.
    return GigaamEncoderGraph{};
  }
  ggml_set_name(x, "rnnt.encoded");
  // The state is an inner node of the graph, so without the output flag the allocator could reuse
  // its memory before it is read.
  ggml_set_output(x);
  g.encoded = x;
  g.out = ggml_cont(ctx, ggml_transpose(ctx, x));
  ggml_set_name(g.out, "enc.out");
  ggml_set_output(g.out);
  g.graph = new_graph_for(ctx, kGraphNodes);
  if (g.graph == nullptr) return GigaamEncoderGraph{};
  // Expanding from the last node is enough: it depends on the encoded state and through it on the
  // blocks and both convolutions.
  ggml_build_forward_expand(g.graph, g.out);
  return g;
}

// A null mask is accepted, so callers need not check whether the graph was built with masks. Rows
// without an entry in mel_frames stay zero.
void fill_subsampling_mask(ggml_tensor* mask, const std::vector<int32_t>& mel_frames, int stage) {
  if (mask == nullptr) return;
  const int64_t width = mask->ne[0], B = mask->ne[2];
  std::vector<float> v(static_cast<size_t>(width * B), 0.0f);
  for (int64_t b = 0; b < B && b < static_cast<int64_t>(mel_frames.size()); ++b) {
    const int32_t n = mel_frames[static_cast<size_t>(b)];
    // Follows the convolutions' lengths: 7 mel frames leave 4 ones at stage 1 and 2 at stage 2.
    // The width caps the count so that a row cannot spill into the next.
    const int64_t ones = std::min<int64_t>(width, stage == 1 ? (n - 1) / 2 + 1 : (n - 1) / 4 + 1);
    std::fill_n(v.begin() + b * width, std::max<int64_t>(ones, 0), 1.0f);
  }
  set_f32(mask, v);
}

}  // namespace transcribe::gigaam
