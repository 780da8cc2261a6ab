/*
 * Connects the tensors of a loaded ggml context to the weight records the graphs use, and
 * describes the decoder to the shared speech_lm code. bind_weights runs the audio half first, then
 * checks the token embedding, then hands names and shape from decoder_names and decoder_shape to
 * the shared decoder binder. The first half that fails ends the call, so the records are usable
 * only after an OK status.
 */
#include "engine/models/moss/weights.h"

#include "engine/core/log.h"
#include "engine/core/weights.h"
#include "engine/models/moss/names.h"

namespace transcribe::moss {
namespace {

// The encoder, the adaptor: every tensor of the audio half in the file's order.
bool bind_audio(WeightBinder& b, const Hparams& hp, Weights* w) {
  using namespace names;
  using K = TensorKind;
  const int64_t d = hp.enc_d_model, f = hp.enc_ffn_dim, m = hp.enc_n_mels, P = hp.enc_max_positions, H = hp.hidden;
  bind_window_encoder(b, window_encoder_names(),
                      {.n_mels = m, .d_model = d, .d_ffn = f, .max_positions = P, .n_layers = hp.enc_n_layers},
                      &w->enc);
  AdaptorWeights& a = w->adaptor;
  // ggml puts the input width first, so fc1 takes adaptor_input_dim values per frame to H, and fc2
  // stays at H, the width the decoder works in.
  b.bind(&a.fc1_w, K::matrix, {hp.adaptor_input_dim, H}, kAdaptorFc1W);
  b.bind(&a.fc1_b, K::vector, {H}, kAdaptorFc1B);
  b.bind(&a.fc2_w, K::matrix, {H, H}, kAdaptorFc2W);
  b.bind(&a.fc2_b, K::vector, {H}, kAdaptorFc2B);
  b.bind(&a.norm_out.w, K::vector, {H}, kAdaptorNormOutW);
  b.bind(&a.norm_out.b, K::vector, {H}, kAdaptorNormOutB);
  // The binder keeps its failed state, so one test after the last bind covers the encoder and the
  // adaptor together.
  return !b.failed();
}

}  // namespace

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

speech_lm::DecoderShape decoder_shape(const Hparams& hp) {
  return {.n_layers = hp.dec_n_layers,
          .hidden = hp.hidden,
          .n_heads = hp.dec_n_heads,
          .n_kv_heads = hp.dec_n_kv_heads,
          .head_dim = hp.head_dim,
          .intermediate = hp.intermediate,
          .vocab = hp.vocab_size};
}

transcribe_status bind_weights(ggml_context* ctx, const Hparams& hp, Weights* w) {
  if (ctx == nullptr || w == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  WeightBinder b(ctx, names::kArchitecture);
  if (!bind_audio(b, hp, w)) return TRANSCRIBE_ERR_GGUF_LOAD;
  // The embedding is also the head, so its shape is told whole.
  const ggml_tensor* emb = ggml_get_tensor(ctx, names::kTokenEmbd);
  // An absent embedding passes here and is left to bind_decoder; only a present one of the wrong
  // shape is reported at this point.
  if (emb != nullptr && (emb->ne[0] != hp.hidden || emb->ne[1] != hp.vocab_size)) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "moss: %s shape [%lld,%lld], expected [%lld,%lld]", names::kTokenEmbd,
                   static_cast<long long>(emb->ne[0]), static_cast<long long>(emb->ne[1]),
                   static_cast<long long>(hp.hidden), static_cast<long long>(hp.vocab_size));
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  // Stays -1 unless bind_decoder names a layer, and since 0 is a real layer the test below is >=
  // 0. The log only adds detail; the returned status is bind_decoder's own.
  int32_t mismatch = -1;
  const transcribe_status st = speech_lm::bind_decoder(ctx, decoder_names(), decoder_shape(hp), names::kArchitecture,
                                                       &w->dec, &w->dec_gate_up, &mismatch);
  if (mismatch >= 0) transcribe_log(TRANSCRIBE_LOG_ERROR, "moss: ffn gate/up dtype mismatch at layer %d", mismatch);
  return st;
}

}  // namespace transcribe::moss
