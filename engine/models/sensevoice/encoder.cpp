/*
 * Builds the compute graph that turns stacked feature frames into CTC log-probabilities. It
 * declares the input tensors, looks up four prefix rows in an embedding table, joins them to the
 * features, adds positions, and runs the SAN-M stack and the linear head. Nothing is computed
 * here: the caller gets the input tensors in the returned record and must fill them before running
 * the graph.
 */
#include "engine/models/sensevoice/encoder.h"

#include <cmath>

#include "engine/blocks/conv_helpers.h"
#include "engine/blocks/sanm.h"
#include "engine/core/dump.h"
#include "engine/core/graph_room.h"
#include "engine/core/log.h"
#include "engine/core/session_compute.h"

namespace transcribe::sensevoice {
namespace {

// The input flag tells ggml's graph allocator to place the tensor so that it can be written before
// the graph runs.
ggml_tensor* sv_input(ggml_context* ctx, ggml_type type, int n_dims, const int64_t* ne, const char* name) {
  ggml_tensor* t = ggml_new_tensor(ctx, type, n_dims, ne);
  ggml_set_name(t, name);
  ggml_set_input(t);
  return t;
}

}  // namespace

SenseVoiceEncoderGraph build_encoder_graph(ggml_context* ctx, const SenseVoiceWeights& w, const SenseVoiceHParams& hp,
                                           int32_t n_frames, int32_t batch, bool use_masks) {
  SenseVoiceEncoderGraph g;
  if (ctx == nullptr || n_frames <= 0 || batch <= 0) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "sensevoice encoder: invalid arg (ctx=%p, n_lfr_frames=%d, n_batch=%d)",
                   static_cast<void*>(ctx), n_frames, batch);
    return g;
  }
  const int64_t di = hp.d_input, T = n_frames, B = batch, Tp = T + kPrefixFrames;
  // A batch of one has no shorter neighbour to pad, so both masks stay null even when use_masks is
  // set, and null is what the attention options then receive.
  const bool masks = use_masks && B > 1;
  const int64_t ne_feat[] = {di, T, B};
  g.features = sv_input(ctx, GGML_TYPE_F32, 3, ne_feat, "frontend.fbank.lfr.cmvn.out");
  if (masks) {
    // The sizes of 1 let one row per utterance broadcast over all query positions and heads.
    const int64_t ne_attn[] = {Tp, 1, 1, B};
    const int64_t ne_conv[] = {1, Tp, B};
    g.attn_pad_mask = sv_input(ctx, GGML_TYPE_F32, 4, ne_attn, "batch.attn_pad_mask");
    g.conv_pad_mask = sv_input(ctx, GGML_TYPE_F32, 3, ne_conv, "batch.conv_pad_mask");
  }
  const int64_t one = 1, two = 2, ne_pe[] = {di, Tp};
  g.lid_idx = sv_input(ctx, GGML_TYPE_I32, 1, &one, "prefix.lid_idx");
  g.event_emo_idx = sv_input(ctx, GGML_TYPE_I32, 1, &two, "prefix.event_emo_idx");
  g.textnorm_idx = sv_input(ctx, GGML_TYPE_I32, 1, &one, "prefix.textnorm_idx");
  g.pe = sv_input(ctx, GGML_TYPE_F32, 2, ne_pe, "pe.in");

  ggml_tensor* lid = set_name_if(ggml_get_rows(ctx, w.embed, g.lid_idx), "enc.prefix.lid_emb");
  ggml_tensor* event_emo = set_name_if(ggml_get_rows(ctx, w.embed, g.event_emo_idx), "enc.prefix.event_emo_emb");
  ggml_tensor* textnorm = set_name_if(ggml_get_rows(ctx, w.embed, g.textnorm_idx), "enc.prefix.textnorm_emb");
  // This order fixes the output rows: 0 is language, 1 and 2 event and emotion, 3 text
  // normalisation, and the first feature frame comes out at row 4.
  ggml_tensor* prefix = ggml_concat(ctx, ggml_concat(ctx, lid, event_emo, 1), textnorm, 1);  // [di, 4]
  prefix = ggml_reshape_3d(ctx, prefix, di, kPrefixFrames, 1);
  // The new tensor only lends its shape to ggml_repeat. The copies are needed because concat wants
  // equal sizes in every dimension but the joined one.
  if (B > 1) prefix = ggml_repeat(ctx, prefix, ggml_new_tensor_3d(ctx, GGML_TYPE_F32, di, kPrefixFrames, B));
  ggml_tensor* x = set_name_if(ggml_concat(ctx, prefix, g.features, 1), "enc.input.with_prefix");  // [di, T+4, B]
  // The scale uses d_model although the rows are still d_input wide. The positions are added after
  // scaling and broadcast over the batch.
  x = ggml_add(ctx, ggml_scale(ctx, x, std::sqrt(static_cast<float>(hp.d_model))), g.pe);
  ggml_set_name(x, "enc.embed.out");

  SanmAttentionOptions o;
  o.n_heads = hp.n_heads;
  o.d_model = hp.d_model;
  o.fsmn_kernel = hp.kernel_size;
  o.att_mask = g.attn_pad_mask;
  o.fsmn_mask = g.conv_pad_mask;
  o.flash_attn = 0;
  SanmEncoderTaps taps;
  x = sanm_encoder_stack(ctx, x, w.encoder, o, &taps);
  set_name_if(taps.first, "enc.encoders0.0.out");
  set_name_if(taps.after_norm, "enc.after_norm.out");
  set_name_if(taps.tp_norm, "enc.tp_norm.out");
  ggml_tensor* logits = set_name_if(linear(ctx, w.ctc_w, x, w.ctc_b), "ctc.logits.raw");
  g.log_probs = set_name_if(ggml_log(ctx, ggml_soft_max(ctx, logits)), "ctc.log_probs");
  // Marked as output so that the allocator does not reuse its memory before the result is read.
  ggml_set_output(g.log_probs);
  g.graph = new_graph_for(ctx, kGraphNodes);
  if (g.graph == nullptr) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "sensevoice encoder: ggml_new_graph_custom failed");
    return SenseVoiceEncoderGraph{};
  }
  ggml_build_forward_expand(g.graph, g.log_probs);
  return g;
}

}  // namespace transcribe::sensevoice
