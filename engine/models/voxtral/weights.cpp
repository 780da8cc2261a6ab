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
  const int64_t q_out = static_cast<int64_t>(hp.dec_head_dim) * hp.dec_n_heads;
  const int64_t kv_out = static_cast<int64_t>(hp.dec_head_dim) * hp.dec_n_kv_heads;
  WeightBinder b(ctx, kArchitecture);
  WindowEncoderWeights& e = w->enc;
  b.bind(&e.conv0_w, K::conv, {3, m, d}, kEncConv0W);
  b.bind(&e.conv0_b, K::vector, {d}, kEncConv0B);
  b.bind(&e.conv1_w, K::conv, {3, d, d}, kEncConv1W);
  b.bind(&e.conv1_b, K::vector, {d}, kEncConv1B);
  b.bind(&e.pos_emb, K::vector, {d, P}, kEncPosEmb);
  b.bind(&e.final_norm.w, K::vector, {d}, kEncLnPostW);
  b.bind(&e.final_norm.b, K::vector, {d}, kEncLnPostB);
  e.layers.assign(static_cast<size_t>(hp.enc_n_layers), {});
  for (int il = 0; il < hp.enc_n_layers && !b.failed(); ++il) {
    WindowEncoderLayer& l = e.layers[static_cast<size_t>(il)];
    b.bind(&l.norm_attn.w, K::vector, {d}, kEncNormAttnW, il);
    b.bind(&l.norm_attn.b, K::vector, {d}, kEncNormAttnB, il);
    b.bind(&l.attn.q_w, K::matrix, {d, d}, kEncQW, il);
    b.bind(&l.attn.q_b, K::vector, {d}, kEncQB, il);
    b.bind(&l.attn.k_w, K::matrix, {d, d}, kEncKW, il);
    b.bind(&l.attn.v_w, K::matrix, {d, d}, kEncVW, il);
    b.bind(&l.attn.v_b, K::vector, {d}, kEncVB, il);
    b.bind(&l.attn.out_w, K::matrix, {d, d}, kEncOutW, il);
    b.bind(&l.attn.out_b, K::vector, {d}, kEncOutB, il);
    b.bind(&l.norm_ffn.w, K::vector, {d}, kEncNormFfnW, il);
    b.bind(&l.norm_ffn.b, K::vector, {d}, kEncNormFfnB, il);
    b.bind(&l.ffn.fc1_w, K::matrix, {d, f}, kEncFc1W, il);
    b.bind(&l.ffn.fc1_b, K::vector, {f}, kEncFc1B, il);
    b.bind(&l.ffn.fc2_w, K::matrix, {f, d}, kEncFc2W, il);
    b.bind(&l.ffn.fc2_b, K::vector, {d}, kEncFc2B, il);
  }
  b.bind(&w->proj.linear_1, K::matrix, {hp.proj_input_dim, H}, kProj1W);
  b.bind(&w->proj.linear_2, K::matrix, {H, H}, kProj2W);
  b.bind(&w->dec.token_embd, K::matrix, {H, V}, kTokenEmbd);
  b.bind(&w->dec.head, K::matrix, {H, V}, kOutput);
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
