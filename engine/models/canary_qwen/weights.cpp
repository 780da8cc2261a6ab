/*
 * Fills a Weights record with pointers to the tensors of a ggml context, then prepares those
 * tensors step by step. bind_weights comes first: it checks names, kinds and shapes against hp and
 * sizes the layer vectors that the later functions walk. Those functions hand the contexts and
 * buffers of their new tensors to PreparedWeights, so that object has to outlive the use of the
 * weights. pack_decoder_ffn reads the gate and up pointers as they stand when it is called, so the
 * BF16 promotion has to run before it for the F32 copies to be packed.
 */
#include "engine/models/canary_qwen/weights.h"

#include "engine/core/log.h"
#include "engine/core/weights.h"
#include "engine/models/canary_qwen/names.h"

namespace transcribe::canary_qwen {
namespace {

constexpr const char* kCqWeightsLabel = names::kArchitecture;

}  // namespace

parakeet::ParakeetHParams encoder_view(const Hparams& hp) {
  return parakeet::biased_encoder_view({.n_layers = hp.enc_n_layers,
                                        .d_model = hp.enc_d_model,
                                        .n_heads = hp.enc_n_heads,
                                        .d_ff = hp.enc_d_ff,
                                        .conv_kernel = hp.enc_conv_kernel,
                                        .subsampling_factor = hp.enc_subsampling_factor,
                                        .subsampling_channels = hp.enc_subsampling_channels,
                                        .pos_emb_max_len = hp.enc_pos_emb_max_len,
                                        .num_mels = hp.num_mels,
                                        .sample_rate = hp.sample_rate,
                                        .hop_length = hp.hop_length});
}

transcribe_status bind_weights(ggml_context* ctx, const Hparams& hp, Weights* w) {
  if (ctx == nullptr || w == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  using namespace names;
  using K = TensorKind;
  // Failures gather in the binder, so no single bind is checked; b.failed() ends the layer loops
  // and decides the status at the end.
  WeightBinder b(ctx, kCqWeightsLabel);
  const parakeet::ParakeetHParams view = encoder_view(hp);
  parakeet::bind_pre_encode(b, view, w->pre_encode);
  // Full size with null slots before the first bind, so the addresses of the elements do not move
  // while the loop fills them.
  w->enc_layers.assign(static_cast<size_t>(hp.enc_n_layers), {});
  for (int il = 0; il < hp.enc_n_layers && !b.failed(); ++il) {
    parakeet::bind_encoder_layer(b, view, il, w->enc_layers[static_cast<size_t>(il)]);
  }
  // ggml puts the row length first, so a weight of shape {D, P} takes D values in and gives P out.
  const int64_t D = hp.enc_d_model, P = hp.output_dim, E = hp.dec_hidden_size, V = hp.dec_vocab_size;
  const int64_t I = hp.dec_intermediate_size, hd = hp.dec_head_dim;
  // The head size is a parameter of its own, so q_out may differ from E. With hd = 128, 16 query
  // heads and 8 key/value heads, q_out is 2048 and kv_out 1024; wo then maps q_out back to E.
  const int64_t q_out = hd * hp.dec_n_heads, kv_out = hd * hp.dec_n_kv_heads;
  b.bind(&w->proj_w, K::matrix, {D, P}, kProjWeight);
  b.bind(&w->proj_b, K::vector, {P}, kProjBias);
  b.bind(&w->dec.token_embd, K::matrix, {E, V}, kTokenEmbd);
  b.bind(&w->dec.output_norm, K::vector, {E}, kOutputNorm);
  w->dec.layers.assign(static_cast<size_t>(hp.dec_n_layers), {});
  w->dec_ffn.assign(static_cast<size_t>(hp.dec_n_layers), {});
  for (int il = 0; il < hp.dec_n_layers && !b.failed(); ++il) {
    CausalLmLayerWeights& l = w->dec.layers[static_cast<size_t>(il)];
    // Gate and up stay in this side record, under the same index as the layer, until
    // pack_decoder_ffn joins them in the layer's ffn_gate_up.
    DecoderFfn& f = w->dec_ffn[static_cast<size_t>(il)];
    b.bind(&l.attn_norm, K::vector, {E}, kDecNormAttn, il);
    b.bind(&l.ffn_norm, K::vector, {E}, kDecNormFfn, il);
    b.bind(&l.wq, K::matrix, {E, q_out}, kDecQ, il);
    b.bind(&l.wk, K::matrix, {E, kv_out}, kDecK, il);
    b.bind(&l.wv, K::matrix, {E, kv_out}, kDecV, il);
    b.bind(&l.wo, K::matrix, {q_out, E}, kDecO, il);
    // The query and key norms work on one head at a time, hence length hd and not q_out or kv_out.
    b.bind(&l.q_norm, K::vector, {hd}, kDecQNorm, il);
    b.bind(&l.k_norm, K::vector, {hd}, kDecKNorm, il);
    b.bind(&f.gate, K::matrix, {E, I}, kDecGate, il);
    b.bind(&f.up, K::matrix, {E, I}, kDecUp, il);
    b.bind(&l.ffn_down, K::matrix, {I, E}, kDecDown, il);
  }
  return b.failed() ? TRANSCRIBE_ERR_GGUF_LOAD : TRANSCRIBE_OK;
}

transcribe_status fold_batch_norm(Weights* w, const Hparams& hp, const BackendSelection& selection,
                                  PreparedWeights* out) {
  // No encoder layers means nothing to fold: success, with folded_ctx and folded_buffer untouched,
  // even when the selection is empty.
  if (w->enc_layers.empty()) return TRANSCRIBE_OK;
  if (selection.backends.empty()) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  return parakeet::fold_layer_batch_norms(&w->enc_layers, hp.enc_d_model, selection.backends.back(), kCqWeightsLabel,
                                          &out->folded_ctx, &out->folded_buffer);
}

transcribe_status promote_conv_weights_f32(Weights* w, const BackendSelection& selection, PreparedWeights* out) {
  PromotionList list;
  for (parakeet::ParakeetLayerWeights& l : w->enc_layers) {
    // The slot's address goes in beside its tensor, so the promotion can point the slot at the F32
    // copy.
    for (ggml_tensor** slot : {&l.block.pw1_w, &l.block.dw_w, &l.block.pw2_w}) list.emplace_back(slot, *slot);
  }
  return promote_weights_f32(selection, list, kCqWeightsLabel, &out->conv_f32_ctx, &out->conv_f32_buffer,
                             {.from = GGML_TYPE_F16,
                              .cpu_only = false,
                              .alloc_failed = "%s: conv F16->F32 promotion buffer alloc failed",
                              .no_conversion = "%s: no f16 to_float trait — skipping conv promotion",
                              .promoted = "%s: promoted %zu F16 conv weights to F32"});
}

transcribe_status promote_bf16_linear_weights_f32(Weights* w, const BackendSelection& selection,
                                                  PreparedWeights* out) {
  PromotionList list;
  const auto add = [&list](ggml_tensor** slot) { list.emplace_back(slot, *slot); };
  add(&w->pre_encode.out_w);
  for (parakeet::ParakeetLayerWeights& l : w->enc_layers) {
    ConformerLayerWeights& b = l.block;
    for (ggml_tensor** slot : {&b.ff1_w1, &b.ff1_w2, &b.q_w, &b.k_w, &b.v_w, &b.out_w, &b.pos_w, &b.ff2_w1, &b.ff2_w2}) {
      add(slot);
    }
  }
  add(&w->proj_w);
  // This tensor is also the output head, so its promotion serves the embedding lookup and the
  // logits alike.
  add(&w->dec.token_embd);
  for (size_t il = 0; il < w->dec.layers.size(); ++il) {
    CausalLmLayerWeights& l = w->dec.layers[il];
    DecoderFfn& f = w->dec_ffn[il];
    for (ggml_tensor** slot : {&l.wq, &l.wk, &l.wv, &l.wo, &f.gate, &f.up, &l.ffn_down}) add(slot);
  }
  return promote_weights_f32(selection, list, kCqWeightsLabel, &out->linear_f32_ctx, &out->linear_f32_buffer,
                             {.from = GGML_TYPE_BF16,
                              .cpu_only = true,
                              .alloc_failed = "%s: BF16→F32 linear promotion buffer alloc failed",
                              .no_conversion = "%s: no bf16 to_float trait — skipping linear promotion",
                              .promoted = "%s: promoted %zu BF16 linear weights to F32 for CPU backend"});
}

transcribe_status pack_decoder_ffn(Weights* w, const Hparams& hp, ggml_backend_t backend, PreparedWeights* out) {
  std::vector<PackGateUpEntry> entries;
  for (size_t i = 0; i < w->dec_ffn.size(); ++i) {
    // Gate and up are taken by value as inputs, ffn_gate_up by address as the slot to fill. A
    // promotion after this line would not reach the entries.
    entries.push_back({w->dec_ffn[i].gate, w->dec_ffn[i].up, &w->dec.layers[i].ffn_gate_up});
  }
  const transcribe_status st =
      pack_gate_up(backend, hp.dec_hidden_size, hp.dec_intermediate_size, entries, out->packed, kCqWeightsLabel);
  // A failure part of the way through must not leave packed buffers behind in out.
  if (st != TRANSCRIBE_OK) out->packed.release();
  return st;
}

}  // namespace transcribe::canary_qwen
