/*
 * Connects the tensors of a loaded model file to the pointers in Weights and checks their shapes
 * against the hyperparameters. bind_weights takes the encoder first, then the adaptor, then the
 * decoder. Encoder and adaptor go through one WeightBinder whose failure is tested once; the
 * decoder has its own binding call, fed by decoder_names and decoder_shape.
 */
#include "engine/models/funasr_nano/weights.h"

#include "engine/blocks/sanm_weights.h"
#include "engine/core/log.h"
#include "engine/core/weights.h"
#include "engine/models/funasr_nano/names.h"

namespace transcribe::funasr_nano {

speech_lm::DecoderTensorNames decoder_names() {
  using namespace names;
  return {.token_embd = kTokenEmbd,
          .output_norm = kOutputNorm,
          .norm_attn = kDecNormAttn,
          .norm_ffn = kDecNormFfn,
          .q = kDecQ,
          .k = kDecK,
          .v = kDecV,
          .o = kDecO,
          .q_norm = kDecQNorm,
          .k_norm = kDecKNorm,
          .gate = kDecGate,
          .up = kDecUp,
          .down = kDecDown};
}

speech_lm::DecoderShape decoder_shape(const Hparams& hp) { return speech_lm::decoder_shape_of(hp); }

transcribe_status bind_weights(ggml_context* ctx, const Hparams& hp, Weights* w) {
  if (ctx == nullptr || w == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  using namespace names;
  using K = TensorKind;
  WeightBinder b(ctx, kArchitecture);
  bind_sanm_encoder(b,
                    {.d_input = hp.enc_d_input,
                     .d_model = hp.enc_d_model,
                     .d_ff = hp.enc_d_ff,
                     .kernel = hp.enc_kernel_size,
                     .n_blocks = hp.enc_n_blocks,
                     .tp_blocks = hp.enc_tp_blocks},
                    &w->encoder);
  // ggml lists the row length first, so {E, P} is a matrix that takes E inputs to P outputs. The
  // two linear layers lead from E through P to L, the width of the adaptor blocks.
  const int64_t E = hp.adaptor_encoder_dim, P = hp.adaptor_pre_ffn_dim, L = hp.adaptor_llm_dim,
                F = hp.adaptor_block_ffn_dim;
  b.bind(&w->linear1_w, K::matrix, {E, P}, kAdaptorLinear1Weight);
  b.bind(&w->linear1_b, K::vector, {P}, kAdaptorLinear1Bias);
  b.bind(&w->linear2_w, K::matrix, {P, L}, kAdaptorLinear2Weight);
  b.bind(&w->linear2_b, K::vector, {L}, kAdaptorLinear2Bias);
  // The vector gets its full size before the loop, because the binder is given addresses inside
  // its elements and growing it would move them.
  w->adaptor_blocks.assign(static_cast<size_t>(hp.adaptor_n_blocks), {});
  for (int i = 0; i < hp.adaptor_n_blocks; ++i) {
    PrenormEncoderLayer& l = w->adaptor_blocks[static_cast<size_t>(i)];
    b.bind(&l.norm_attn_w, K::vector, {L}, kAdaptorNormAttnWeight, i);
    b.bind(&l.norm_attn_b, K::vector, {L}, kAdaptorNormAttnBias, i);
    b.bind(&l.q_w, K::matrix, {L, L}, kAdaptorQWeight, i);
    b.bind(&l.q_b, K::vector, {L}, kAdaptorQBias, i);
    b.bind(&l.k_w, K::matrix, {L, L}, kAdaptorKWeight, i);
    b.bind(&l.k_b, K::vector, {L}, kAdaptorKBias, i);
    b.bind(&l.v_w, K::matrix, {L, L}, kAdaptorVWeight, i);
    b.bind(&l.v_b, K::vector, {L}, kAdaptorVBias, i);
    b.bind(&l.out_w, K::matrix, {L, L}, kAdaptorOutWeight, i);
    b.bind(&l.out_b, K::vector, {L}, kAdaptorOutBias, i);
    b.bind(&l.norm_ffn_w, K::vector, {L}, kAdaptorNormFfnWeight, i);
    b.bind(&l.norm_ffn_b, K::vector, {L}, kAdaptorNormFfnBias, i);
    // The feed-forward pair widens L to F and narrows it back to L, so a block's output has the
    // width of its input.
    b.bind(&l.fc1_w, K::matrix, {L, F}, kAdaptorFc1Weight, i);
    b.bind(&l.fc1_b, K::vector, {F}, kAdaptorFc1Bias, i);
    b.bind(&l.fc2_w, K::matrix, {F, L}, kAdaptorFc2Weight, i);
    b.bind(&l.fc2_b, K::vector, {L}, kAdaptorFc2Bias, i);
  }
  // One test covers all the encoder and adaptor binds above; the decoder is not attempted after a
  // failure.
  if (b.failed()) return TRANSCRIBE_ERR_GGUF_LOAD;
  // -1 means no mismatch, since 0 is a valid layer number. The extra line names the layer, while
  // the returned status comes from bind_decoder.
  int32_t mismatch = -1;
  const transcribe_status st =
      speech_lm::bind_decoder(ctx, decoder_names(), decoder_shape(hp), kArchitecture, &w->dec, &w->dec_gate_up,
                              &mismatch);
  if (mismatch >= 0) transcribe_log(TRANSCRIBE_LOG_ERROR, "funasr_nano: ffn gate/up dtype mismatch at layer %d", mismatch);
  return st;
}

}  // namespace transcribe::funasr_nano
