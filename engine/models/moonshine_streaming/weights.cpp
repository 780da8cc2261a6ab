/*
 * Fills a MoonshineStreamingWeights with tensor handles, checking each against a shape computed
 * from the hyperparameters. One WeightBinder carries the work from the front-end tensors through
 * the encoder layers, the adapter and the decoder, and holds the failure state that decides the
 * returned status.
 */
#include "engine/models/moonshine_streaming/weights.h"

#include "engine/core/weights.h"
#include "engine/models/moonshine_streaming/names.h"

namespace transcribe::moonshine_streaming {

transcribe_status bind_weights(ggml_context* ctx, const MoonshineStreamingHParams& hp, MoonshineStreamingWeights* w) {
  using namespace names;
  if (ctx == nullptr || w == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  WeightBinder b(ctx, kArchitecture);
  const TensorKind V = TensorKind::vector, M = TensorKind::matrix, C = TensorKind::conv;
  // E, the attention width, comes from the head count and head size, so it need not equal d: 8
  // heads of 40 give 320 whatever d is. The cast makes the product 64-bit.
  const int64_t f = hp.frame_len, d = hp.enc_d_model, E = int64_t{hp.enc_n_heads} * hp.enc_head_dim;
  const int64_t ffn = hp.enc_ffn_dim, P = hp.max_position_embeddings;
  const int64_t D = hp.dec_d_model, F = hp.dec_ffn_dim, Vn = hp.vocab_size;
  b.bind(&w->comp_log_k, V, {1}, kCompLogK);
  // Shapes are in ggml order, fastest dimension first: {f, d} maps f inputs to d outputs.
  b.bind(&w->linear, M, {f, d}, kEmbedLinear);
  b.bind(&w->conv1, C, {5, d, 2 * d}, kEmbedConv1);
  b.bind(&w->conv1_bias, V, {2 * d}, kEmbedConv1Bias);
  b.bind(&w->conv2, C, {5, 2 * d, d}, kEmbedConv2);
  b.bind(&w->conv2_bias, V, {d}, kEmbedConv2Bias);
  b.bind(&w->final_norm, V, {d}, kEncFinalNorm);
  // Sized before the loop, because binding takes addresses inside the elements and a later resize
  // could move them.
  w->enc_layers.assign(static_cast<size_t>(hp.enc_n_layers), {});
  for (int i = 0; i < hp.enc_n_layers; ++i) {
    moonshine::MoonshineEncoderLayer& l = w->enc_layers[static_cast<size_t>(i)];
    b.bind(&l.norm_attn, V, {d}, kEncNormAttn, i);
    b.bind(&l.q, M, {d, E}, kEncAttnQ, i);
    b.bind(&l.k, M, {d, E}, kEncAttnK, i);
    b.bind(&l.v, M, {d, E}, kEncAttnV, i);
    b.bind(&l.out, M, {E, d}, kEncAttnOut, i);
    b.bind(&l.norm_ffn, V, {d}, kEncNormFfn, i);
    b.bind(&l.fc1, M, {d, ffn}, kEncFc1Weight, i);
    b.bind(&l.fc1_bias, V, {ffn}, kEncFc1Bias, i);
    b.bind(&l.fc2, M, {ffn, d}, kEncFc2Weight, i);
    b.bind(&l.fc2_bias, V, {d}, kEncFc2Bias, i);
  }
  b.bind(&w->pos_emb, M, {d, P}, kAdapterPosEmb);
  if (hp.adapter_has_proj) b.bind(&w->proj, M, {d, D}, kAdapterProj);
  b.bind(&w->token_embd, M, {D, Vn}, kTokenEmbd);
  b.bind(&w->dec_final_norm, V, {D}, kDecFinalNorm);
  b.bind(&w->lm_head, M, {D, Vn}, kLmHead);
  moonshine::bind_decoder_layers(b, D, F, hp.dec_n_layers, &w->dec_layers);
  // The single bind calls are not checked; this one test covers them all.
  return b.failed() ? TRANSCRIBE_ERR_GGUF_LOAD : TRANSCRIBE_OK;
}

}  // namespace transcribe::moonshine_streaming
