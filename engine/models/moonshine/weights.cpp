/*
 * Fills the weight structs with tensor handles found in a ggml context, each requested by name
 * with a shape worked out from the hyperparameters, which must therefore be loaded first.
 * bind_weights handles the convolution stem, the encoder and the embeddings, then passes its
 * binder on to bind_decoder_layers. Failures collect in that binder and are read once at the end.
 */
#include "engine/models/moonshine/weights.h"

#include "engine/core/weights.h"
#include "engine/models/moonshine/names.h"

namespace transcribe::moonshine {

// Returns nothing: the caller must test b.failed() once its own bindings are done.
void bind_decoder_layers(WeightBinder& b, int64_t D, int64_t F, int32_t n_layers,
                         std::vector<MoonshineDecoderLayer>* layers) {
  using namespace names;
  const TensorKind V = TensorKind::vector, M = TensorKind::matrix;
  // Sized in full before binding, so the addresses given to the binder do not move; earlier
  // handles are dropped.
  layers->assign(static_cast<size_t>(n_layers), {});
  for (int i = 0; i < n_layers; ++i) {
    MoonshineDecoderLayer& l = (*layers)[static_cast<size_t>(i)];
    b.bind(&l.norm_self, V, {D}, kDecNormSelf, i);
    b.bind(&l.self_q, M, {D, D}, kDecSelfQ, i);
    b.bind(&l.self_k, M, {D, D}, kDecSelfK, i);
    b.bind(&l.self_v, M, {D, D}, kDecSelfV, i);
    b.bind(&l.self_out, M, {D, D}, kDecSelfOut, i);
    b.bind(&l.norm_cross, V, {D}, kDecNormCross, i);
    b.bind(&l.cross_q, M, {D, D}, kDecCrossQ, i);
    b.bind(&l.cross_k, M, {D, D}, kDecCrossK, i);
    b.bind(&l.cross_v, M, {D, D}, kDecCrossV, i);
    b.bind(&l.cross_out, M, {D, D}, kDecCrossOut, i);
    b.bind(&l.norm_ffn, V, {D}, kDecNormFfn, i);
    // Shapes put the input width first. The output is twice F because one half gates the other,
    // which leaves F values for fc2: with F 1152, fc1 gives 2304 and fc2 takes 1152.
    b.bind(&l.fc1, M, {D, 2 * F}, kDecFc1Weight, i);
    b.bind(&l.fc1_bias, V, {2 * F}, kDecFc1Bias, i);
    b.bind(&l.fc2, M, {F, D}, kDecFc2Weight, i);
    b.bind(&l.fc2_bias, V, {D}, kDecFc2Bias, i);
  }
}

transcribe_status bind_weights(ggml_context* ctx, const MoonshineHParams& hp, MoonshineWeights* w) {
  using namespace names;
  if (ctx == nullptr || w == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  WeightBinder b(ctx, kArchitecture);
  const TensorKind V = TensorKind::vector, M = TensorKind::matrix, C = TensorKind::conv;
  const int64_t c0 = hp.stem_channels[0], c1 = hp.stem_channels[1], c2 = hp.stem_channels[2];
  const int64_t k0 = hp.stem_kernel_sizes[0], k1 = hp.stem_kernel_sizes[1], k2 = hp.stem_kernel_sizes[2];
  const int64_t d = hp.enc_d_model, ffn = hp.enc_ffn_dim;
  const int64_t D = hp.dec_d_model, F = hp.dec_ffn_dim, Vn = hp.vocab_size;
  // Kernel size, input channels, output channels. The audio is mono, so the input is 1 here, and
  // each later convolution takes the channels of the one before.
  b.bind(&w->conv0, C, {k0, 1, c0}, kConv0Weight);
  b.bind(&w->conv1, C, {k1, c0, c1}, kConv1Weight);
  b.bind(&w->conv1_bias, V, {c1}, kConv1Bias);
  b.bind(&w->conv2, C, {k2, c1, c2}, kConv2Weight);
  b.bind(&w->conv2_bias, V, {c2}, kConv2Bias);
  b.bind(&w->norm_weight, V, {d}, kStemNormWeight);
  b.bind(&w->norm_bias, V, {d}, kStemNormBias);
  b.bind(&w->final_norm, V, {d}, kEncFinalNorm);
  w->enc_layers.assign(static_cast<size_t>(hp.enc_n_layers), {});
  for (int i = 0; i < hp.enc_n_layers; ++i) {
    MoonshineEncoderLayer& l = w->enc_layers[static_cast<size_t>(i)];
    b.bind(&l.norm_attn, V, {d}, kEncNormAttn, i);
    b.bind(&l.q, M, {d, d}, kEncAttnQ, i);
    b.bind(&l.k, M, {d, d}, kEncAttnK, i);
    b.bind(&l.v, M, {d, d}, kEncAttnV, i);
    b.bind(&l.out, M, {d, d}, kEncAttnOut, i);
    b.bind(&l.norm_ffn, V, {d}, kEncNormFfn, i);
    // The encoder's feed-forward has no gate, so fc1 gives ffn values and not twice that.
    b.bind(&l.fc1, M, {d, ffn}, kEncFc1Weight, i);
    b.bind(&l.fc1_bias, V, {ffn}, kEncFc1Bias, i);
    b.bind(&l.fc2, M, {ffn, d}, kEncFc2Weight, i);
    b.bind(&l.fc2_bias, V, {d}, kEncFc2Bias, i);
  }
  // One row of width D per vocabulary entry. No separate output head is bound.
  b.bind(&w->token_embd, M, {D, Vn}, kTokenEmbd);
  b.bind(&w->dec_final_norm, V, {D}, kDecFinalNorm);
  bind_decoder_layers(b, D, F, hp.dec_n_layers, &w->dec_layers);
  // After a failure some handles may be unset, so the weights must not be used.
  return b.failed() ? TRANSCRIBE_ERR_GGUF_LOAD : TRANSCRIBE_OK;
}

}  // namespace transcribe::moonshine
