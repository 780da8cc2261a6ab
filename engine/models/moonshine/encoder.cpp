/*
 * Builds two kinds of graph without running them: raw samples through a convolution stem and
 * transformer layers, and encoder rows through each decoder layer's cross projections into the
 * cache. rotate_heads and attend_heads are the attention pieces the encoder layers use and the
 * decoder calls as well. The layout written by cross_kv_graph is the one the decoder's cross views
 * assume, so the two must change together. Callers allocate the graph and fill its input tensors
 * before computing.
 */
#include "engine/models/moonshine/encoder.h"

#include <cmath>

#include "engine/blocks/attention.h"
#include "engine/blocks/conv_helpers.h"
#include "engine/blocks/gelu.h"
#include "engine/core/dump.h"
#include "engine/core/graph_room.h"
#include "engine/core/log.h"
#include "engine/models/moonshine/model.h"
#include "engine/models/moonshine/names.h"

namespace transcribe::moonshine {
namespace {

constexpr size_t kEncoderNodes = 8192;
constexpr size_t kCrossNodes = 4096;
constexpr size_t kCrossBatchedNodes = 8192;

ggml_tensor* named(ggml_tensor* t, const char* name) {
  ggml_set_name(t, name);
  return dump_mark_output(t);
}

// conv(x) + bias, bias [C] added to every time step of [T, C].
ggml_tensor* conv_with_bias(ggml_context* ctx, ggml_tensor* w, ggml_tensor* b, ggml_tensor* x, int stride) {
  // The bias becomes [1, C, 1], which ggml_add repeats along the time axis.
  ggml_tensor* y = conv1d_im2col(ctx, w, x, stride, 0, 1);
  return ggml_add(ctx, y, ggml_reshape_3d(ctx, b, 1, b->ne[0], 1));
}

// The first hd of every padded head: [hp, H, Tq, B] → contiguous [hd, H, Tq, B].
ggml_tensor* unpad_heads(ggml_context* ctx, ggml_tensor* x, int32_t hd) {
  // The view keeps the padded strides and so skips the tail of each head. With hd = 36 and hp = 40
  // it drops 4 values, all zero because the values were padded with zeros.
  if (x->ne[0] == hd) return x;
  return ggml_cont(ctx, ggml_view_4d(ctx, x, hd, x->ne[1], x->ne[2], x->ne[3], x->nb[1], x->nb[2], x->nb[3], 0));
}

ggml_tensor* pad_heads(ggml_context* ctx, ggml_tensor* x, int32_t hp) {
  // Without padding to add, the tensor goes on untouched, including a non-contiguous or F16 cache
  // view.
  if (x->ne[0] == hp) return x;
  // The padding kernel reads F32 only; an F16 cache view is converted on the way.
  x = x->type == GGML_TYPE_F32 ? ggml_cont(ctx, x) : ggml_cast(ctx, x, GGML_TYPE_F32);
  return ggml_pad(ctx, x, hp - static_cast<int>(x->ne[0]), 0, 0, 0);
}

}  // namespace

ggml_tensor* rotate_heads(ggml_context* ctx, ggml_tensor* x, ggml_tensor* pos, int32_t hd, int32_t H,
                          const MoonshineHParams& hp) {
  return rotate_heads(ctx, x, pos, hd, H, rotary_dims(hd, hp.partial_rotary_factor), hp.rope_theta);
}

ggml_tensor* rotate_heads(ggml_context* ctx, ggml_tensor* x, ggml_tensor* pos, int32_t hd, int32_t H, int32_t n_rot,
                          float theta) {
  // ggml's rotary operation takes one position per index of the third dimension, so rows must
  // still be there: rotate first, and permute to [hd, n, H] afterwards.
  ggml_tensor* heads = ggml_reshape_3d(ctx, x, hd, H, x->ne[1]);
  if (n_rot <= 0) return heads;
  return ggml_rope_ext(ctx, heads, pos, nullptr, n_rot, GGML_ROPE_TYPE_NORMAL, 0, theta, 1.0f, 0.0f, 1.0f, 32.0f,
                       1.0f);
}

ggml_tensor* attend_heads(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, ggml_tensor* mask,
                          int32_t hd, int32_t pad_multiple, bool flash) {
  const int32_t hp = padded_head_dim(hd, pad_multiple);
  // The scale uses the real head width, not the padded one. Zeros add nothing to a dot product, so
  // padding leaves the scores alone, whereas 1/√hp would shrink them; hd = 36 gives 1/6.
  const float scale = 1.0f / std::sqrt(static_cast<float>(hd));
  q = pad_heads(ctx, q, hp);
  k = pad_heads(ctx, k, hp);
  v = pad_heads(ctx, v, hp);
  const int64_t H = q->ne[2], Tq = q->ne[1], B = q->ne[3];
  ggml_tensor* out = attention_core(ctx, q, k, v, mask, scale, flash);  // [hp, H, Tq, B]
  out = unpad_heads(ctx, out, hd);
  // Utterances follow each other in the merged rows: hd = 36, H = 8, Tq = 5 and B = 2 give [288,
  // 10].
  return ggml_reshape_2d(ctx, ggml_cont(ctx, out), int64_t{hd} * H, Tq * B);
}

// On failure `graph` is null. Test that field rather than T, which is already set when the graph
// itself cannot be created.
EncoderGraph build_encoder_graph(ggml_context* ctx, const MoonshineWeights& w, const MoonshineHParams& hp,
                                 int32_t n_samples, bool flash) {
  using namespace names;
  EncoderGraph eg;
  if (ctx == nullptr || n_samples <= 0) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "moonshine encoder: invalid arg (ctx=%p, n_samples=%d)",
                   static_cast<void*>(ctx), n_samples);
    return eg;
  }
  // This count sizes the position input and the value heads before any convolution exists, so
  // encoder_frames has to match the stem's real output length; a mismatch would break the reshape
  // of v.
  const int32_t T = encoder_frames(hp, n_samples);
  if (T <= 0) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "moonshine encoder: input too short (n_samples=%d produces T_enc<=0)",
                   n_samples);
    return eg;
  }
  const int32_t d = hp.enc_d_model, H = hp.enc_n_heads, hd = d / H;
  eg.T = T;
  eg.audio = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, n_samples);
  ggml_set_name(eg.audio, kAudioIn);
  ggml_set_input(eg.audio);
  eg.pos = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, T);
  ggml_set_name(eg.pos, kEncPosIds);
  ggml_set_input(eg.pos);

  // The stem works time-major ([T, C]); the transformer channel-major ([d, T]).
  ggml_tensor* x = ggml_reshape_3d(ctx, eg.audio, n_samples, 1, 1);
  x = ggml_tanh(ctx, conv1d_im2col(ctx, w.conv0, x, hp.stem_strides[0], 0, 1));
  eg.conv1 = named(x, kEncConv1Out);
  // ggml_norm works along the first dimension, so the layer is flattened to a single run and then
  // restored to [T1, c0] for the scale and shift per channel.
  const int64_t T1 = x->ne[0], c0 = x->ne[1];
  // One group: the statistics run over every value of the layer at once.
  x = ggml_norm(ctx, ggml_reshape_1d(ctx, ggml_cont(ctx, x), T1 * c0), hp.groupnorm_eps);
  x = channel_scale_shift(ctx, ggml_reshape_3d(ctx, x, T1, c0, 1), w.norm_weight, w.norm_bias);
  eg.groupnorm = named(x, kEncGroupNormOut);
  x = gelu_exact(ctx, conv_with_bias(ctx, w.conv1, w.conv1_bias, x, hp.stem_strides[1]));
  eg.conv2 = named(x, kEncConv2Out);
  x = gelu_exact(ctx, conv_with_bias(ctx, w.conv2, w.conv2_bias, x, hp.stem_strides[2]));
  x = ggml_cont(ctx, ggml_transpose(ctx, ggml_reshape_2d(ctx, x, x->ne[0], x->ne[1])));  // [d, T]
  eg.conv3 = named(x, kEncConv3Out);

  for (int32_t i = 0; i < hp.enc_n_layers; ++i) {
    const MoonshineEncoderLayer& l = w.enc_layers[static_cast<size_t>(i)];
    ggml_tensor* h = layer_norm_1e5(ctx, x, l.norm_attn, nullptr);
    ggml_tensor* q = rotate_heads(ctx, linear(ctx, l.q, h, nullptr), eg.pos, hd, H, hp);
    ggml_tensor* k = rotate_heads(ctx, linear(ctx, l.k, h, nullptr), eg.pos, hd, H, hp);
    ggml_tensor* v = ggml_reshape_3d(ctx, linear(ctx, l.v, h, nullptr), hd, H, T);
    // attend_heads expects time in the second dimension and heads in the third, the reverse of
    // what rotation needs.
    q = ggml_cont(ctx, ggml_permute(ctx, q, 0, 2, 1, 3));  // [hd, T, H]
    k = ggml_cont(ctx, ggml_permute(ctx, k, 0, 2, 1, 3));
    v = ggml_cont(ctx, ggml_permute(ctx, v, 0, 2, 1, 3));
    ggml_tensor* a = attend_heads(ctx, q, k, v, nullptr, hd, hp.pad_head_dim_to_multiple_of, flash);
    x = ggml_add(ctx, x, linear(ctx, l.out, a, nullptr));
    h = layer_norm_1e5(ctx, x, l.norm_ffn, nullptr);
    h = gelu_exact(ctx, linear(ctx, l.fc1, h, l.fc1_bias));
    x = ggml_add(ctx, x, linear(ctx, l.fc2, h, l.fc2_bias));
    char name[64];
    std::snprintf(name, sizeof name, kEncBlockOut, i);
    eg.blocks.push_back(named(x, name));
  }
  x = layer_norm_1e5(ctx, x, w.final_norm, nullptr);
  ggml_set_name(x, kEncFinal);
  // Flagged as an output whether or not anything is dumped, so that its memory is not reused
  // before the result is read.
  ggml_set_output(x);
  eg.out = dump_mark_output(x);
  eg.graph = new_graph_for(ctx, kEncoderNodes);
  if (eg.graph == nullptr) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "moonshine encoder: ggml_new_graph_custom failed");
    return eg;
  }
  ggml_build_forward_expand(eg.graph, eg.out);
  return eg;
}

// Arguments are not checked and a graph that cannot be created is returned as null without a
// message; both are left to the caller. The cache must hold at least layers · D · T · B values in
// each cross tensor.
CrossKvGraph cross_kv_graph(ggml_context* ctx, const std::vector<MoonshineDecoderLayer>& layers, int64_t D,
                            const MoonshineKvCache& kv, int32_t T, int32_t B, const char* input_name) {
  CrossKvGraph cg;
  cg.encoder_out = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, D, T, B);
  ggml_set_name(cg.encoder_out, input_name);
  ggml_set_input(cg.encoder_out);
  cg.graph = ggml_new_graph_custom(ctx, B > 1 ? kCrossBatchedNodes : kCrossNodes, false);
  if (cg.graph == nullptr) return cg;
  const int64_t block = D * T * B;
  for (size_t l = 0; l < layers.size(); ++l) {
    const MoonshineDecoderLayer& dl = layers[l];
    ggml_tensor* k = ggml_mul_mat(ctx, dl.cross_k, cg.encoder_out);
    ggml_tensor* v = ggml_mul_mat(ctx, dl.cross_v, cg.encoder_out);
    // Each layer fills one block holding all utterances in turn. With D = 4, T = 5 and B = 2 a
    // block is 40 values and layer 2 starts at 80; for B = 1 this is the offset the decoder's
    // cross views compute.
    const size_t at = static_cast<size_t>(static_cast<int64_t>(l) * block);
    ggml_tensor* k_dst = ggml_view_1d(ctx, kv.cross_k, block, at * ggml_element_size(kv.cross_k));
    ggml_tensor* v_dst = ggml_view_1d(ctx, kv.cross_v, block, at * ggml_element_size(kv.cross_v));
    // No later node uses the copies, so each must be added to the graph explicitly or it would
    // never run.
    ggml_build_forward_expand(cg.graph, ggml_cpy(ctx, ggml_reshape_1d(ctx, k, block), k_dst));
    ggml_build_forward_expand(cg.graph, ggml_cpy(ctx, ggml_reshape_1d(ctx, v, block), v_dst));
  }
  return cg;
}

CrossKvGraph build_cross_kv_graph(ggml_context* ctx, const MoonshineWeights& w, const MoonshineHParams& hp,
                                  const MoonshineKvCache& kv, int32_t T) {
  if (ctx == nullptr || T <= 0) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "moonshine cross_kv: invalid arg (ctx=%p, T_enc=%d)", static_cast<void*>(ctx), T);
    return {};
  }
  CrossKvGraph cg = cross_kv_graph(ctx, w.dec_layers, hp.dec_d_model, kv, T, 1, names::kEncoderOut);
  if (cg.graph == nullptr) transcribe_log(TRANSCRIBE_LOG_ERROR, "moonshine cross_kv: ggml_new_graph_custom failed");
  return cg;
}

}  // namespace transcribe::moonshine
