/*
 * Points the weight record at the tensors of an opened model context, checking each against the
 * kind and shape that the hyperparameters imply. One binder goes through the encoder, the
 * projector and the decoder and remembers a failure, so single binds go unchecked and the status
 * is settled at the end.
 */
#include "engine/models/voxtral/weights.h"

#include "engine/core/log.h"
#include "engine/core/weights.h"
#include "engine/models/voxtral/names.h"

namespace transcribe::voxtral {

transcribe_status bind_weights(ggml_context* ctx, const VoxtralHParams& hp, VoxtralWeights* w) {
  if (ctx == nullptr || w == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  using namespace names;
  using K = TensorKind;
  const int64_t d = hp.enc_d_model, f = hp.enc_ffn_dim, m = hp.enc_num_mel_bins, P = hp.enc_max_source_positions;
  const int64_t H = hp.dec_hidden_size, I = hp.dec_intermediate_size, V = hp.dec_vocab_size;
  // Attention widths are independent of H: 4 query heads of 8 with 2 key/value heads give q_out =
  // 32 and kv_out = 16.
  const int64_t q_out = static_cast<int64_t>(hp.dec_head_dim) * hp.dec_n_heads;
  const int64_t kv_out = static_cast<int64_t>(hp.dec_head_dim) * hp.dec_n_kv_heads;
  WeightBinder b(ctx, kArchitecture);
  bind_window_encoder(b, window_encoder_names(),
                      {.n_mels = m, .d_model = d, .d_ffn = f, .max_positions = P, .n_layers = hp.enc_n_layers},
                      &w->enc);
  b.bind(&w->proj.linear_1, K::matrix, {hp.proj_input_dim, H}, kProj1W);
  b.bind(&w->proj.linear_2, K::matrix, {H, H}, kProj2W);
  b.bind(&w->dec.token_embd, K::matrix, {H, V}, kTokenEmbd);
  b.bind(&w->dec.head, K::matrix, {H, V}, kOutput);
  // Sized before binding starts, so the element addresses handed to the binder are not moved by
  // later growth.
  w->dec.layers.assign(static_cast<size_t>(hp.dec_n_layers), {});
  w->dec_ffn.assign(static_cast<size_t>(hp.dec_n_layers), {});
  for (int il = 0; il < hp.dec_n_layers && !b.failed(); ++il) {
    CausalLmLayerWeights& l = w->dec.layers[static_cast<size_t>(il)];
    VoxtralFfnHalves& h = w->dec_ffn[static_cast<size_t>(il)];
    b.bind(&l.attn_norm, K::vector, {H}, kDecNormAttn, il);
    b.bind(&l.ffn_norm, K::vector, {H}, kDecNormFfn, il);
    b.bind(&l.wq, K::matrix, {H, q_out}, kDecQ, il);
    b.bind(&l.wk, K::matrix, {H, kv_out}, kDecK, il);
    b.bind(&l.wv, K::matrix, {H, kv_out}, kDecV, il);
    b.bind(&l.wo, K::matrix, {q_out, H}, kDecO, il);
    b.bind(&h.gate, K::matrix, {H, I}, kDecGate, il);
    b.bind(&h.up, K::matrix, {H, I}, kDecUp, il);
    b.bind(&l.ffn_down, K::matrix, {I, H}, kDecDown, il);
    // failed() is tested first because gate or up may still be null after a failed bind. The types
    // must agree since both halves are packed into one tensor, which has a single type.
    if (!b.failed() && h.gate->type != h.up->type) {
      transcribe_log(TRANSCRIBE_LOG_ERROR, "voxtral: ffn gate/up dtype mismatch at layer %d (%d vs %d)", il,
                     static_cast<int>(h.gate->type), static_cast<int>(h.up->type));
      return TRANSCRIBE_ERR_GGUF_LOAD;
    }
  }
  b.bind(&w->dec.output_norm, K::vector, {H}, kOutputNorm);
  return b.failed() ? TRANSCRIBE_ERR_GGUF_LOAD : TRANSCRIBE_OK;
}

}  // namespace transcribe::voxtral
