/*
 * Builds the ggml graph that turns a batch of mel frames into CTC logits, without computing
 * anything. The frames pass a dense layer, two strided convolutions that shorten time from T to
 * T2, a second dense layer, the conformer blocks, an output norm and the projection. The returned
 * record carries the input tensors, which the caller fills after allocating the graph, and the
 * outputs to read after computing it. Nodes live in the caller's context, so the record is valid
 * only as long as that context.
 */
#include "engine/models/medasr/encoder.h"

#include <cmath>

#include "engine/blocks/attention.h"
#include "engine/blocks/conformer.h"
#include "engine/blocks/conv_helpers.h"
#include "engine/core/dump.h"
#include "engine/core/graph_room.h"
#include "engine/core/log.h"
#include "engine/core/session_compute.h"

namespace transcribe::medasr {
namespace {

// The input flag has to be set before the graph is allocated: it tells the allocator that the
// tensor is filled from outside.
ggml_tensor* medasr_input(ggml_context* ctx, ggml_type type, int n_dims, const int64_t* ne, const char* name) {
  ggml_tensor* t = ggml_new_tensor(ctx, type, n_dims, ne);
  ggml_set_name(t, name);
  ggml_set_input(t);
  return t;
}

// Returns the tensor it was given, so it can wrap any step of the chain. The name is set in every
// run, but the output mark only when dumping is on: it keeps the allocator from reusing the
// tensor's memory, which costs space.
ggml_tensor* medasr_dump(MedAsrEncoderGraph* g, ggml_tensor* t, const std::string& name) {
  ggml_set_name(t, name.c_str());
  if (dump_enabled()) {
    dump_mark_output(t);
    g->dumps.emplace_back(name, t);
  }
  return t;
}

// w0 · x + w1 · y, a weight of exactly 1 adding no node.
ggml_tensor* weighted_residual(ggml_context* ctx, ggml_tensor* x, ggml_tensor* y, float w0, float w1) {
  if (w0 != 1.0f) x = ggml_scale(ctx, x, w0);
  if (w1 != 1.0f) y = ggml_scale(ctx, y, w1);
  return ggml_add(ctx, x, y);
}

// Bias-free SiLU feed-forward on the normalised input.
ggml_tensor* medasr_ffn(ggml_context* ctx, ggml_tensor* x, ggml_tensor* norm_w, ggml_tensor* up, ggml_tensor* down,
                        const MedAsrHParams& hp) {
  ggml_tensor* h = layer_norm_eps(ctx, x, norm_w, nullptr, hp.layer_norm_eps);
  ggml_tensor* f = linear(ctx, down, ggml_silu(ctx, linear(ctx, up, h, nullptr)), nullptr);
  return weighted_residual(ctx, x, f, hp.ff_residual_w0, hp.ff_residual_w1);
}

// Rotary self-attention: queries and keys rotated (split-half layout) by frame index.
ggml_tensor* medasr_attention(ggml_context* ctx, ggml_tensor* a, const ConformerLayerWeights& l,
                              const MedAsrHParams& hp, ggml_tensor* positions, ggml_tensor* mask) {
  // d is the model width and D the width of one head: 512 over 8 heads gives 64. The division is
  // exact because read_hparams refuses a width that the heads do not divide.
  const int64_t d = a->ne[0], T = a->ne[1], B = a->ne[2], H = hp.n_heads, D = d / H;
  auto rotated = [&](ggml_tensor* w) {
    ggml_tensor* t = ggml_reshape_4d(ctx, linear(ctx, w, a, nullptr), D, H, T, B);
    // Rotation comes before the permute because ggml_rope_ext matches the positions against the
    // third dimension, which is time only in the [D, H, T, B] layout.
    return ggml_rope_ext(ctx, t, positions, nullptr, static_cast<int>(D), GGML_ROPE_TYPE_NEOX, hp.max_pos_emb,
                         hp.rope_theta, 1.0f, 0.0f, 1.0f, 32.0f, 1.0f);
  };
  ggml_tensor* q = ggml_cont(ctx, ggml_permute(ctx, rotated(l.q_w), 0, 2, 1, 3));  // [D, T, H, B]
  ggml_tensor* k = ggml_cont(ctx, ggml_permute(ctx, rotated(l.k_w), 0, 2, 1, 3));
  ggml_tensor* v = ggml_reshape_4d(ctx, linear(ctx, l.v_w, a, nullptr), D, H, T, B);
  // Values are stored with time first, unlike the keys, so that a matrix product with the scores
  // sums over time. ggml_cont gives the permuted view contiguous memory.
  v = ggml_cont(ctx, ggml_permute(ctx, v, 1, 2, 0, 3));  // [T, D, H, B]
  const TiledKeys keys = keys_for_score_products(ctx, k, v, mask, q->ne[1]);
  // Scores are scaled by one over the root of the head width: D = 64 gives 0.125. The mask may be
  // null, which is the case for a batch of equal lengths.
  ggml_tensor* o = attention_in_query_blocks(ctx, q, keys.k, keys.v, keys.mask,
                                             1.0f / std::sqrt(static_cast<float>(D)));  // [D, T_q, H, B]
  // Puts the heads next to D again, so that the reshape can join D · H back to the width d.
  o = ggml_cont(ctx, ggml_permute(ctx, o, 0, 2, 1, 3));        // [D, H, T, B]
  return linear(ctx, l.out_w, ggml_reshape_3d(ctx, o, d, T, B), nullptr);
}

// Unpadded convolution over time with bias and ReLU. x [T, C_in, B] -> [T_out, C_out, B].
ggml_tensor* medasr_sub_conv(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b, int stride) {
  // The arguments after the input are stride, padding 0 and dilation 1. Without padding, T frames
  // and a kernel k give (T - k) / stride + 1 frames, rounded down. The bias is reshaped to [1,
  // C_out] so that it broadcasts over time.
  ggml_tensor* y = conv1d_im2col(ctx, w, x, stride, 0, 1);
  return ggml_relu(ctx, ggml_add(ctx, y, ggml_reshape_2d(ctx, b, 1, b->ne[0])));
}

}  // namespace

MedAsrEncoderGraph build_encoder_graph(ggml_context* ctx, const MedAsrWeights& w, const MedAsrHParams& hp, int32_t T,
                                       const char* backend_name, int32_t batch, bool unequal_lengths) {
  MedAsrEncoderGraph g;
  if (ctx == nullptr || T < 1) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "medasr encoder: invalid arg (ctx=%p, n_mel_frames=%d)",
                   static_cast<void*>(ctx), T);
    return g;
  }
  const int32_t T2 = encoder_length(hp, T);
  if (T2 < 1) return g;
  // A batch below 1 is treated as a single utterance.
  const int64_t B = batch < 1 ? 1 : batch;
  g.frames = T2;
  const int64_t ne_mel[] = {hp.num_mels, T, B};
  g.mel_in = medasr_dump(&g, medasr_input(ctx, GGML_TYPE_F32, 3, ne_mel, "mel.in"), "mel.in");

  ggml_tensor* x = ggml_relu(ctx, linear(ctx, w.dense0_w, g.mel_in, w.dense0_b));  // [hidden, T, B]
  x = medasr_dump(&g, x, "enc.subsampling.dense_0.out");
  // The dense layers need features in the first dimension and the convolution needs time there,
  // hence this transpose and its reverse after the second convolution.
  x = ggml_cont(ctx, ggml_transpose(ctx, x));  // [T, hidden, B]
  x = medasr_dump(&g, medasr_sub_conv(ctx, x, w.conv0_w, w.conv0_b, hp.sub_stride), "enc.subsampling.conv_0.out");
  x = medasr_dump(&g, medasr_sub_conv(ctx, x, w.conv1_w, w.conv1_b, hp.sub_stride), "enc.subsampling.conv_1.out");
  x = ggml_cont(ctx, ggml_transpose(ctx, x));  // [sub_channels, T2, B]
  x = medasr_dump(&g, linear(ctx, w.dense1_w, x, w.dense1_b), "enc.subsampling.out");
  // The positions, masks and decoding use the counted length: a count that disagrees with what
  // the convolutions give would fail inside the graph.
  if (x->ne[1] != T2) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "medasr encoder: the subsampling gives %lld frames, %d were counted",
                   static_cast<long long>(x->ne[1]), T2);
    return MedAsrEncoderGraph{};
  }

  const int64_t n_pos = T2;
  // One index for each subsampled frame, shared by all utterances of the batch.
  g.positions = medasr_input(ctx, GGML_TYPE_I32, 1, &n_pos, "enc.positions");
  // Without padding there is nothing to hide, so both masks stay null and the blocks run unmasked.
  // The two differ only in the shape that their consumers broadcast.
  if (B > 1 && unequal_lengths) {
    const int64_t ne_attn[] = {T2, 1, 1, B}, ne_conv[] = {T2, 1, B};
    g.attn_pad_mask = medasr_input(ctx, GGML_TYPE_F32, 4, ne_attn, "enc.attn_pad_mask");
    g.conv_pad_mask = medasr_input(ctx, GGML_TYPE_F32, 3, ne_conv, "enc.conv_pad_mask");
  }

  ConformerLayerOptions o;
  o.d_model = hp.hidden;
  o.n_heads = hp.n_heads;
  o.conv_kernel_size = hp.conv_kernel;
  o.conv_context_left = (hp.conv_kernel - 1) / 2;
  // The right side takes whatever the left leaves, so both add up to kernel - 1 and the frame
  // count is kept. A kernel of 31 gives 15 and 15, a kernel of 32 gives 15 and 16.
  o.conv_context_right = hp.conv_kernel - 1 - (hp.conv_kernel - 1) / 2;
  o.conv_time_mask = g.conv_pad_mask;
  o.conv_impl.pointwise_direct = use_direct_pointwise_conv(backend_name != nullptr ? backend_name : "");
  o.conv_impl.depthwise_direct = true;
  for (size_t i = 0; i < w.blocks.size(); ++i) {
    const ConformerLayerWeights& l = w.blocks[i];
    // Steps inside a block are named and dumped for block 0 only; the output of a block is dumped
    // for all of them.
    auto stage = [&](ggml_tensor* t, const char* what) {
      return i == 0 ? medasr_dump(&g, t, std::string("enc.block.0.") + what) : t;
    };
    x = stage(medasr_ffn(ctx, x, l.ff1_norm_w, l.ff1_w1, l.ff1_w2, hp), "post_ff1");
    ggml_tensor* a = layer_norm_eps(ctx, x, l.att_norm_w, nullptr, hp.layer_norm_eps);
    // Attention is added with plain weights of 1, whereas the feed-forward and convolution steps
    // use the weights from the file.
    x = stage(ggml_add(ctx, x, medasr_attention(ctx, a, l, hp, g.positions, g.attn_pad_mask)), "post_attn");
    ggml_tensor* c = conformer_conv_module(ctx, layer_norm_eps(ctx, x, l.conv_norm_w, nullptr, hp.layer_norm_eps), l, o);
    x = stage(weighted_residual(ctx, x, c, hp.conv_residual_w0, hp.conv_residual_w1), "post_conv");
    x = stage(medasr_ffn(ctx, x, l.ff2_norm_w, l.ff2_w1, l.ff2_w2, hp), "post_ff2");
    char name[32];
    std::snprintf(name, sizeof name, "enc.block.%d.out", static_cast<int>(i));
    x = medasr_dump(&g, layer_norm_eps(ctx, x, l.final_norm_w, nullptr, hp.layer_norm_eps), name);
  }
  g.enc_out = medasr_dump(&g, layer_norm_eps(ctx, x, w.out_norm, nullptr, hp.layer_norm_eps), "enc.out_norm.out");
  // enc_out is an intermediate step of the logits. Without the output mark its memory could be
  // reused before the caller reads it.
  ggml_set_output(g.enc_out);
  // Reads the CTC weight as a plain [hidden, vocab] matrix so that linear can apply it; the
  // element count has to be the same.
  ggml_tensor* proj = ggml_reshape_2d(ctx, w.ctc_w, hp.hidden, hp.vocab_size);
  g.logits = medasr_dump(&g, linear(ctx, proj, g.enc_out, w.ctc_b), "enc.ctc_logits.raw");
  ggml_set_output(g.logits);
  g.graph = new_graph_for(ctx, kGraphNodes);
  if (g.graph == nullptr) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "medasr encoder: ggml_new_graph_custom failed");
    return MedAsrEncoderGraph{};
  }
  // Expanding from the logits pulls in every node they depend on, enc_out and the dumped steps
  // included.
  ggml_build_forward_expand(g.graph, g.logits);
  return g;
}

}  // namespace transcribe::medasr
