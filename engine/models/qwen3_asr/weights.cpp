/*
 * Ties the named tensors of a loaded file to the fields of Weights, each with a shape worked out
 * from the hyper-parameters. The encoder side (convolutions, layers, output projections) goes
 * through one WeightBinder whose failures are tested once at its end. The decoder follows through
 * the shared speech_lm code, which is given this model's name table and sizes.
 */
#include "engine/models/qwen3_asr/weights.h"

#include "engine/core/log.h"
#include "engine/core/weights.h"
#include "engine/models/qwen3_asr/names.h"

namespace transcribe::qwen3_asr {

// Each halving rounds up: 128 bins give 64, 32, then 16, while 100 give 50, 25, then 13. The input
// width of conv_out depends on this result.
int32_t mel_after_convs(int32_t m) { return (((m + 1) / 2 + 1) / 2 + 1) / 2; }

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
  const int64_t D = hp.enc_d_model, F = hp.enc_ffn_dim, C = hp.enc_downsample_hidden;
  const int64_t M3 = mel_after_convs(hp.enc_num_mel_bins), O = hp.enc_output_dim;
  WeightBinder b(ctx, kArchitecture);
  for (int i = 0; i < 3; ++i) {
    // ggml puts the fastest-varying dimension first, so the last two sizes are input and output
    // channels. The first convolution reads a single-channel spectrogram, the other two the C
    // channels of the one before.
    b.bind(&w->conv_w[i], K::conv, {3, 3, i == 0 ? 1 : C, C}, kConvW, i);
    b.bind(&w->conv_b[i], K::vector, {C}, kConvB, i);
  }
  b.bind(&w->conv_out, K::matrix, {C * M3, D}, kConvOut);
  // Sized in full before the loop, because bind is handed addresses inside the elements and a
  // growing vector would move them.
  w->enc_layers.assign(static_cast<size_t>(hp.enc_n_layers), {});
  for (int il = 0; il < hp.enc_n_layers; ++il) {
    PrenormEncoderLayer& l = w->enc_layers[static_cast<size_t>(il)];
    b.bind(&l.norm_attn_w, K::vector, {D}, kEncNormAttnW, il);
    b.bind(&l.norm_attn_b, K::vector, {D}, kEncNormAttnB, il);
    b.bind(&l.q_w, K::matrix, {D, D}, kEncQW, il);
    b.bind(&l.q_b, K::vector, {D}, kEncQB, il);
    b.bind(&l.k_w, K::matrix, {D, D}, kEncKW, il);
    b.bind(&l.k_b, K::vector, {D}, kEncKB, il);
    b.bind(&l.v_w, K::matrix, {D, D}, kEncVW, il);
    b.bind(&l.v_b, K::vector, {D}, kEncVB, il);
    b.bind(&l.out_w, K::matrix, {D, D}, kEncOutW, il);
    b.bind(&l.out_b, K::vector, {D}, kEncOutB, il);
    b.bind(&l.norm_ffn_w, K::vector, {D}, kEncNormFfnW, il);
    b.bind(&l.norm_ffn_b, K::vector, {D}, kEncNormFfnB, il);
    // A matrix lists its input width first: fc1 widens D to F and fc2 brings it back to D.
    b.bind(&l.fc1_w, K::matrix, {D, F}, kEncFc1W, il);
    b.bind(&l.fc1_b, K::vector, {F}, kEncFc1B, il);
    b.bind(&l.fc2_w, K::matrix, {F, D}, kEncFc2W, il);
    b.bind(&l.fc2_b, K::vector, {D}, kEncFc2B, il);
  }
  b.bind(&w->ln_post_w, K::vector, {D}, kLnPostW);
  b.bind(&w->ln_post_b, K::vector, {D}, kLnPostB);
  b.bind(&w->proj1_w, K::matrix, {D, D}, kProj1W);
  b.bind(&w->proj1_b, K::vector, {D}, kProj1B);
  b.bind(&w->proj2_w, K::matrix, {D, O}, kProj2W);
  b.bind(&w->proj2_b, K::vector, {O}, kProj2B);
  if (b.failed()) return TRANSCRIBE_ERR_GGUF_LOAD;

  // Layer 0 is a valid answer, so -1 stands for no mismatch. The log below only adds detail; the
  // status returned is the one bind_decoder gave.
  int32_t mismatch = -1;
  const transcribe_status st =
      speech_lm::bind_decoder(ctx, decoder_names(), decoder_shape(hp), kArchitecture, &w->dec, &w->dec_ffn, &mismatch);
  if (mismatch >= 0) {
    const speech_lm::GateUp& f = w->dec_ffn[static_cast<size_t>(mismatch)];
    transcribe_log(TRANSCRIBE_LOG_ERROR, "qwen3_asr: ffn gate/up dtype mismatch at layer %d (%d vs %d)", mismatch,
                   static_cast<int>(f.gate->type), static_cast<int>(f.up->type));
  }
  return st;
}

}  // namespace transcribe::qwen3_asr
