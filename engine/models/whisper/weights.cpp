/*
 * Looks up the tensors of a whisper model in a ggml context by name and expected shape and stores
 * their pointers in the handles of WhisperWeights. bind_weights goes through the front-end tables,
 * the encoder and the decoder in turn, and gives each layer to a block helper, which is built from
 * the norm, attention and feed-forward helpers. One WeightBinder is passed by reference through
 * all of them and remembers failures, so the helpers return nothing and the outcome is read once
 * at the end.
 */
#include "engine/models/whisper/weights.h"

#include "engine/core/weights.h"
#include "engine/models/whisper/names.h"

namespace transcribe::whisper {
namespace {

// The names of one layer's attention, in the handles' order.
struct AttentionNames {
  const char* q_w;
  const char* q_b;
  const char* k_w;
  const char* v_w;
  const char* v_b;
  const char* out_w;
  const char* out_b;
};

// These tables are filled by position and each member is a plain string pointer, so two names in
// the wrong order still compile; keep the order of AttentionNames' members.
constexpr AttentionNames kEncAttnNames = {names::kEncAttnQWeight, names::kEncAttnQBias,   names::kEncAttnKWeight,
                                          names::kEncAttnVWeight, names::kEncAttnVBias,   names::kEncAttnOutWeight,
                                          names::kEncAttnOutBias};
constexpr AttentionNames kDecSelfNames = {names::kDecSelfQWeight, names::kDecSelfQBias,   names::kDecSelfKWeight,
                                          names::kDecSelfVWeight, names::kDecSelfVBias,   names::kDecSelfOutWeight,
                                          names::kDecSelfOutBias};
constexpr AttentionNames kDecCrossNames = {names::kDecCrossQWeight, names::kDecCrossQBias,
                                           names::kDecCrossKWeight, names::kDecCrossVWeight,
                                           names::kDecCrossVBias,   names::kDecCrossOutWeight,
                                           names::kDecCrossOutBias};

void bind_norm(WeightBinder& b, int64_t d, const char* weight, const char* bias, int il, WhisperNorm& n) {
  b.bind(&n.w, TensorKind::vector, {d}, weight, il);
  b.bind(&n.b, TensorKind::vector, {d}, bias, il);
}

// The four matrices are all d x d, so the shape check cannot tell them apart: a name bound to the
// wrong handle would load and only show in the output.
void bind_attention(WeightBinder& b, int64_t d, const AttentionNames& nm, int il, WhisperAttention& a) {
  const TensorKind V = TensorKind::vector, M = TensorKind::matrix;
  b.bind(&a.q_w, M, {d, d}, nm.q_w, il);
  b.bind(&a.q_b, V, {d}, nm.q_b, il);
  b.bind(&a.k_w, M, {d, d}, nm.k_w, il);
  b.bind(&a.v_w, M, {d, d}, nm.v_w, il);
  b.bind(&a.v_b, V, {d}, nm.v_b, il);
  b.bind(&a.out_w, M, {d, d}, nm.out_w, il);
  b.bind(&a.out_b, V, {d}, nm.out_b, il);
}

// The names come as fc1 weight, fc1 bias, fc2 weight, fc2 bias. ggml puts the input width first,
// so with d = 512 and f = 2048 fc1 is {512, 2048} with a bias of 2048, and fc2 is {2048, 512} with
// a bias of 512.
void bind_ffn(WeightBinder& b, int64_t d, int64_t f, const char* const (&nm)[4], int il, WhisperFfn& ffn) {
  const TensorKind V = TensorKind::vector, M = TensorKind::matrix;
  b.bind(&ffn.fc1_w, M, {d, f}, nm[0], il);
  b.bind(&ffn.fc1_b, V, {f}, nm[1], il);
  b.bind(&ffn.fc2_w, M, {f, d}, nm[2], il);
  b.bind(&ffn.fc2_b, V, {d}, nm[3], il);
}

void bind_encoder_block(WeightBinder& b, int64_t d, int64_t f, int il, WhisperEncoderBlock& l) {
  using namespace names;
  static constexpr const char* kFfn[4] = {kEncFc1Weight, kEncFc1Bias, kEncFc2Weight, kEncFc2Bias};
  bind_norm(b, d, kEncNormAttnWeight, kEncNormAttnBias, il, l.norm_attn);
  bind_attention(b, d, kEncAttnNames, il, l.attn);
  bind_norm(b, d, kEncNormFfnWeight, kEncNormFfnBias, il, l.norm_ffn);
  bind_ffn(b, d, f, kFfn, il, l.ffn);
}

void bind_decoder_block(WeightBinder& b, int64_t d, int64_t f, int il, WhisperDecoderBlock& l) {
  using namespace names;
  static constexpr const char* kFfn[4] = {kDecFc1Weight, kDecFc1Bias, kDecFc2Weight, kDecFc2Bias};
  bind_norm(b, d, kDecNormSelfWeight, kDecNormSelfBias, il, l.norm_self);
  bind_attention(b, d, kDecSelfNames, il, l.self_attn);
  bind_norm(b, d, kDecNormCrossWeight, kDecNormCrossBias, il, l.norm_cross);
  bind_attention(b, d, kDecCrossNames, il, l.cross_attn);
  bind_norm(b, d, kDecNormFfnWeight, kDecNormFfnBias, il, l.norm_ffn);
  bind_ffn(b, d, f, kFfn, il, l.ffn);
}

}  // namespace

transcribe_status bind_weights(ggml_context* ctx, const WhisperHParams& hp, WhisperWeights* w) {
  using namespace names;
  if (ctx == nullptr || w == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  WeightBinder b(ctx, kArchitecture);
  const TensorKind V = TensorKind::vector, M = TensorKind::matrix, C = TensorKind::conv;
  // The bins are those of a real FFT: a size of 400 gives 400 / 2 + 1 = 201.
  const int64_t n_mels = hp.num_mel_bins, d = hp.enc_d_model, bins = hp.fe_n_fft / 2 + 1;
  // Only a table the context holds is bound, so a model without it still loads and its handle
  // stays as it was; one that is there must have the right shape.
  if (ggml_get_tensor(ctx, kFrontendMelFilterbank) != nullptr) {
    b.bind(&w->mel_filterbank, V, {bins, n_mels}, kFrontendMelFilterbank);
  }
  if (ggml_get_tensor(ctx, kFrontendWindowTensor) != nullptr) {
    b.bind(&w->window, V, {hp.fe_n_fft}, kFrontendWindowTensor);
  }
  b.bind(&w->enc.conv0_w, C, {3, n_mels, d}, kEncConv0Weight);
  b.bind(&w->enc.conv0_b, V, {d}, kEncConv0Bias);
  b.bind(&w->enc.conv1_w, C, {3, d, d}, kEncConv1Weight);
  b.bind(&w->enc.conv1_b, V, {d}, kEncConv1Bias);
  b.bind(&w->enc.pos_emb, V, {d, hp.max_source_positions}, kEncPosEmb);
  bind_norm(b, d, kEncFinalNormWeight, kEncFinalNormBias, -1, w->enc.final_norm);
  // The vector gets its full size before the loop takes references into it, and assign drops the
  // records of an earlier call.
  w->enc.layers.assign(static_cast<size_t>(hp.enc_n_layers), {});
  for (int il = 0; il < hp.enc_n_layers; ++il) bind_encoder_block(b, d, hp.enc_ffn_dim, il, w->enc.layers[il]);

  b.bind(&w->token_embd, M, {d, hp.vocab_size}, kDecTokenEmbd);
  b.bind(&w->dec_pos_emb, V, {d, hp.max_target_positions}, kDecPosEmb);
  bind_norm(b, d, kDecFinalNormWeight, kDecFinalNormBias, -1, w->dec_final_norm);
  w->dec_blocks.assign(static_cast<size_t>(hp.dec_n_layers), {});
  for (int il = 0; il < hp.dec_n_layers; ++il) bind_decoder_block(b, d, hp.dec_ffn_dim, il, w->dec_blocks[il]);
  // On failure w has already been changed, its layer vectors resized among others, so the caller
  // must not use it.
  return b.failed() ? TRANSCRIBE_ERR_GGUF_LOAD : TRANSCRIBE_OK;
}

}  // namespace transcribe::whisper
