/*
 * Resolves the model's weight tensors by name and expected shape and stores their pointers in the
 * Weights record. Every shape is computed from the hyperparameters, so a tensor that disagrees
 * with them fails the load here and not later inside a graph. Failures are tested after each group
 * of binds, always before a bound pointer is read.
 */
#include "engine/models/voxtral_realtime/weights.h"

#include "engine/core/log.h"
#include "engine/core/weights.h"
#include "engine/models/voxtral_realtime/names.h"

namespace transcribe::voxtral_realtime {

transcribe_status bind_weights(ggml_context* ctx, const Hparams& hp, Weights* w) {
  if (ctx == nullptr || w == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  using namespace names;
  using K = TensorKind;
  // Shapes follow ggml's order with the input width first: a matrix {D, enc_w} takes D values and
  // gives enc_w. Heads times head width need not equal the model width, so it is kept apart from
  // D, and the cast before the product makes it 64-bit.
  const int64_t D = hp.enc_d_model, M = hp.enc_num_mel_bins, F = hp.enc_ffn_dim;
  const int64_t enc_w = static_cast<int64_t>(hp.enc_n_heads) * hp.enc_head_dim;
  const int64_t E = hp.dec_hidden_size, I = hp.dec_intermediate_size, A = hp.ada_hidden, V = hp.dec_vocab_size;
  const int64_t q_out = static_cast<int64_t>(hp.dec_n_heads) * hp.dec_head_dim;
  // With 4 heads, 2 key/value heads and a head width of 8, q_out is 32 and kv_out is 16.
  const int64_t kv_out = static_cast<int64_t>(hp.dec_n_kv_heads) * hp.dec_head_dim;
  WeightBinder b(ctx, kArchitecture);
  b.bind(&w->conv0_w, K::conv, {3, M, D}, kConv0W);
  b.bind(&w->conv0_b, K::vector, {D}, kConv0B);
  b.bind(&w->conv1_w, K::conv, {3, D, D}, kConv1W);
  b.bind(&w->conv1_b, K::vector, {D}, kConv1B);
  b.bind(&w->enc_final_norm, K::vector, {D}, kEncFinalNorm);
  if (b.failed()) return TRANSCRIBE_ERR_GGUF_LOAD;
  // Sized once before the loop, so the element addresses handed to the binder do not move; assign
  // also clears what an earlier call left.
  w->enc_layers.assign(static_cast<size_t>(hp.enc_n_layers), {});
  for (int il = 0; il < hp.enc_n_layers; ++il) {
    EncoderLayer& l = w->enc_layers[static_cast<size_t>(il)];
    b.bind(&l.norm_attn, K::vector, {D}, kEncNormAttn, il);
    b.bind(&l.q_w, K::matrix, {D, enc_w}, kEncQW, il);
    b.bind(&l.q_b, K::vector, {enc_w}, kEncQB, il);
    b.bind(&l.k_w, K::matrix, {D, enc_w}, kEncKW, il);
    b.bind(&l.v_w, K::matrix, {D, enc_w}, kEncVW, il);
    b.bind(&l.v_b, K::vector, {enc_w}, kEncVB, il);
    b.bind(&l.out_w, K::matrix, {enc_w, D}, kEncOutW, il);
    b.bind(&l.out_b, K::vector, {D}, kEncOutB, il);
    b.bind(&l.norm_ffn, K::vector, {D}, kEncNormFfn, il);
    b.bind(&l.gate, K::matrix, {D, F}, kEncGate, il);
    b.bind(&l.up, K::matrix, {D, F}, kEncUp, il);
    b.bind(&l.down_w, K::matrix, {F, D}, kEncDownW, il);
    b.bind(&l.down_b, K::vector, {D}, kEncDownB, il);
    // Has to precede the type comparison, which dereferences gate and up.
    if (b.failed()) return TRANSCRIBE_ERR_GGUF_LOAD;
    if (l.gate->type != l.up->type) {
      transcribe_log(TRANSCRIBE_LOG_ERROR, "voxtral_realtime: enc ffn gate/up dtype mismatch at layer %d", il);
      return TRANSCRIBE_ERR_GGUF_LOAD;
    }
  }
  b.bind(&w->proj.linear_1, K::matrix, {hp.proj_input_dim, E}, kProj1);
  b.bind(&w->proj.linear_2, K::matrix, {E, E}, kProj2);
  b.bind(&w->dec.token_embd, K::matrix, {E, V}, kTokenEmbd);
  if (b.failed()) return TRANSCRIBE_ERR_GGUF_LOAD;
  // Two parallel arrays: index il in both describes the same decoder layer.
  w->dec.layers.assign(static_cast<size_t>(hp.dec_n_layers), {});
  w->dec_layers.assign(static_cast<size_t>(hp.dec_n_layers), {});
  for (int il = 0; il < hp.dec_n_layers; ++il) {
    CausalLmLayerWeights& l = w->dec.layers[static_cast<size_t>(il)];
    DecoderLayer& x = w->dec_layers[static_cast<size_t>(il)];
    b.bind(&l.attn_norm, K::vector, {E}, kDecNormAttn, il);
    b.bind(&l.ffn_norm, K::vector, {E}, kDecNormFfn, il);
    b.bind(&l.wq, K::matrix, {E, q_out}, kDecQ, il);
    b.bind(&l.wk, K::matrix, {E, kv_out}, kDecK, il);
    b.bind(&l.wv, K::matrix, {E, kv_out}, kDecV, il);
    b.bind(&l.wo, K::matrix, {q_out, E}, kDecO, il);
    b.bind(&x.gate, K::matrix, {E, I}, kDecGate, il);
    b.bind(&x.up, K::matrix, {E, I}, kDecUp, il);
    b.bind(&l.ffn_down, K::matrix, {I, E}, kDecDown, il);
    b.bind(&x.ada_1, K::matrix, {E, A}, kDecAda1, il);
    b.bind(&x.ada_2, K::matrix, {A, E}, kDecAda2, il);
    if (b.failed()) return TRANSCRIBE_ERR_GGUF_LOAD;
    // The halves are later packed into one ffn_gate_up tensor, and a ggml tensor has a single
    // type.
    if (x.gate->type != x.up->type) {
      transcribe_log(TRANSCRIBE_LOG_ERROR, "voxtral_realtime: dec ffn gate/up dtype mismatch at layer %d", il);
      return TRANSCRIBE_ERR_GGUF_LOAD;
    }
  }
  b.bind(&w->dec.output_norm, K::vector, {E}, kOutputNorm);
  b.bind(&w->time_inv_freq, K::vector, {hp.time_embed_dim / 2}, kTimeInvFreq);
  return b.failed() ? TRANSCRIBE_ERR_GGUF_LOAD : TRANSCRIBE_OK;
}

}  // namespace transcribe::voxtral_realtime
