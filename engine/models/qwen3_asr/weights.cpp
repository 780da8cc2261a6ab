#include "engine/models/qwen3_asr/weights.h"

#include "engine/core/log.h"
#include "engine/core/weights.h"
#include "engine/models/qwen3_asr/names.h"

namespace transcribe::qwen3_asr {

int32_t mel_after_convs(int32_t m) { return (((m + 1) / 2 + 1) / 2 + 1) / 2; }

transcribe_status bind_weights(ggml_context* ctx, const Hparams& hp, Weights* w) {
  if (ctx == nullptr || w == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  using namespace names;
  using K = TensorKind;
  const int64_t D = hp.enc_d_model, F = hp.enc_ffn_dim, C = hp.enc_downsample_hidden;
  const int64_t M3 = mel_after_convs(hp.enc_num_mel_bins), O = hp.enc_output_dim;
  const int64_t H = hp.dec_hidden_size, hd = hp.dec_head_dim, I = hp.dec_intermediate_size;
  const int64_t q_out = hd * hp.dec_n_heads, kv_out = hd * hp.dec_n_kv_heads;
  WeightBinder b(ctx, kArchitecture);
  for (int i = 0; i < 3; ++i) {
    b.bind(&w->conv_w[i], K::conv, {3, 3, i == 0 ? 1 : C, C}, kConvW, i);
    b.bind(&w->conv_b[i], K::vector, {C}, kConvB, i);
  }
  b.bind(&w->conv_out, K::matrix, {C * M3, D}, kConvOut);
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

  ggml_tensor* emb = ggml_get_tensor(ctx, kTokenEmbd);
  if (emb == nullptr) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "qwen3_asr: missing tensor \"%s\"", kTokenEmbd);
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  if (emb->ne[0] != H) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "qwen3_asr: dec.token_embd.weight ne[0]=%lld, expected %lld",
                   static_cast<long long>(emb->ne[0]), static_cast<long long>(H));
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  if (emb->ne[1] != hp.dec_vocab_size) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "qwen3_asr: dec.token_embd.weight ne[1]=%lld, expected %lld",
                   static_cast<long long>(emb->ne[1]), static_cast<long long>(hp.dec_vocab_size));
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  w->dec.token_embd = emb;
  w->dec.layers.assign(static_cast<size_t>(hp.dec_n_layers), {});
  w->dec_ffn.assign(static_cast<size_t>(hp.dec_n_layers), {});
  for (int il = 0; il < hp.dec_n_layers; ++il) {
    CausalLmLayerWeights& l = w->dec.layers[static_cast<size_t>(il)];
    DecoderLayer& f = w->dec_ffn[static_cast<size_t>(il)];
    b.bind(&l.attn_norm, K::vector, {H}, kDecNormAttn, il);
    b.bind(&l.ffn_norm, K::vector, {H}, kDecNormFfn, il);
    b.bind(&l.wq, K::matrix, {H, q_out}, kDecQ, il);
    b.bind(&l.wk, K::matrix, {H, kv_out}, kDecK, il);
    b.bind(&l.wv, K::matrix, {H, kv_out}, kDecV, il);
    b.bind(&l.wo, K::matrix, {q_out, H}, kDecO, il);
    b.bind(&l.q_norm, K::vector, {hd}, kDecQNorm, il);
    b.bind(&l.k_norm, K::vector, {hd}, kDecKNorm, il);
    b.bind(&f.gate, K::matrix, {H, I}, kDecGate, il);
    b.bind(&f.up, K::matrix, {H, I}, kDecUp, il);
    b.bind(&l.ffn_down, K::matrix, {I, H}, kDecDown, il);
    if (b.failed()) return TRANSCRIBE_ERR_GGUF_LOAD;
    if (f.gate->type != f.up->type) {
      transcribe_log(TRANSCRIBE_LOG_ERROR, "qwen3_asr: ffn gate/up dtype mismatch at layer %d (%d vs %d)", il,
                     static_cast<int>(f.gate->type), static_cast<int>(f.up->type));
      return TRANSCRIBE_ERR_GGUF_LOAD;
    }
  }
  b.bind(&w->dec.output_norm, K::vector, {H}, kOutputNorm);
  return b.failed() ? TRANSCRIBE_ERR_GGUF_LOAD : TRANSCRIBE_OK;
}

}  // namespace transcribe::qwen3_asr
