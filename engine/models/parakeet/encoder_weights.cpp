/*
 * Connects the encoder's named tensors to the structs the graph builders read, and derives what
 * the file doesn't hold directly. The subsampling and each layer are bound through a WeightBinder,
 * with the expected shapes computed from the hyper-parameters. Batch norms are folded in a
 * separate step, which reads tensor values and so has to follow binding and loading. Other model
 * families enter by the same path, after their sizes are turned into a ParakeetHParams.
 */
#include "engine/models/parakeet/encoder_weights.h"

#include "engine/core/log.h"
#include "engine/models/parakeet/names.h"

namespace transcribe::parakeet {

void bind_encoder_layer(WeightBinder& b, const ParakeetHParams& hp, int il, ParakeetLayerWeights& l) {
  using namespace names;
  const int64_t d = hp.d_model, f = hp.d_ff, k = hp.conv_kernel, h = hp.n_heads;
  const TensorKind V = TensorKind::vector, M = TensorKind::matrix, C = TensorKind::conv;
  ConformerLayerWeights& w = l.block;
  b.bind(&w.ff1_norm_w, V, {d}, kNormFf1Weight, il);
  b.bind(&w.ff1_norm_b, V, {d}, kNormFf1Bias, il);
  // Shapes are in ggml order, innermost first, so a matrix reads {inputs, outputs}: this one
  // widens d to f and the next brings it back.
  b.bind(&w.ff1_w1, M, {d, f}, kFf1Linear1Weight, il);
  b.bind(&w.ff1_w2, M, {f, d}, kFf1Linear2Weight, il);
  b.bind(&w.att_norm_w, V, {d}, kNormAttnWeight, il);
  b.bind(&w.att_norm_b, V, {d}, kNormAttnBias, il);
  b.bind(&w.q_w, M, {d, d}, kAttnQWeight, il);
  b.bind(&w.k_w, M, {d, d}, kAttnKWeight, il);
  b.bind(&w.v_w, M, {d, d}, kAttnVWeight, il);
  b.bind(&w.out_w, M, {d, d}, kAttnOutWeight, il);
  b.bind(&w.pos_w, M, {d, d}, kAttnPosWeight, il);
  // One row of d / h values per head: with d = 1024 and 8 heads the shape is {128, 8}.
  b.bind(&w.pos_bias_u, V, {d / h, h}, kAttnPosBiasU, il);
  b.bind(&w.pos_bias_v, V, {d / h, h}, kAttnPosBiasV, il);
  b.bind(&w.conv_norm_w, V, {d}, kNormConvWeight, il);
  b.bind(&w.conv_norm_b, V, {d}, kNormConvBias, il);
  // The first pointwise convolution puts out 2 * d channels because the conformer's gated linear
  // unit halves them again. The depthwise kernel that follows has d channels, each with a single
  // input channel.
  b.bind(&w.pw1_w, C, {1, d, 2 * d}, kConvPointwise1Weight, il);
  b.bind(&w.dw_w, C, {k, 1, d}, kConvDepthwiseWeight, il);
  b.bind(&w.pw2_w, C, {1, d, d}, kConvPointwise2Weight, il);
  b.bind(&w.conv_ln_w, V, {d}, kConvNormWeight, il);
  b.bind(&w.conv_ln_b, V, {d}, kConvNormBias, il);
  // With a layer norm the two statistics pointers stay null, and the weight and bias bound just
  // above are used directly.
  if (hp.conv_norm_type == kConvBatchNorm) {
    b.bind(&l.bn_running_mean, V, {d}, kConvNormRunningMean, il);
    b.bind(&l.bn_running_var, V, {d}, kConvNormRunningVar, il);
  }
  b.bind(&w.ff2_norm_w, V, {d}, kNormFf2Weight, il);
  b.bind(&w.ff2_norm_b, V, {d}, kNormFf2Bias, il);
  b.bind(&w.ff2_w1, M, {d, f}, kFf2Linear1Weight, il);
  b.bind(&w.ff2_w2, M, {f, d}, kFf2Linear2Weight, il);
  b.bind(&w.final_norm_w, V, {d}, kNormOutWeight, il);
  b.bind(&w.final_norm_b, V, {d}, kNormOutBias, il);
  // Only the optional biases may be bound below this return. A tensor that every model needs
  // belongs above it, as the norms' biases do, or models without biases would leave it unbound.
  if (!hp.use_bias) return;
  b.bind(&w.ff1_b1, V, {f}, kFf1Linear1Bias, il);
  b.bind(&w.ff2_b1, V, {f}, kFf2Linear1Bias, il);
  b.bind(&w.ff1_b2, V, {d}, kFf1Linear2Bias, il);
  b.bind(&w.ff2_b2, V, {d}, kFf2Linear2Bias, il);
  b.bind(&w.q_b, V, {d}, kAttnQBias, il);
  b.bind(&w.k_b, V, {d}, kAttnKBias, il);
  b.bind(&w.v_b, V, {d}, kAttnVBias, il);
  b.bind(&w.out_b, V, {d}, kAttnOutBias, il);
  b.bind(&w.dw_b, V, {d}, kConvDepthwiseBias, il);
  b.bind(&w.pw2_b, V, {d}, kConvPointwise2Bias, il);
  b.bind(&w.pw1_b, V, {2 * d}, kConvPointwise1Bias, il);
}

void bind_pre_encode(WeightBinder& b, const ParakeetHParams& hp, SubsamplingWeights& pre) {
  using namespace names;
  // The graph has three stride-2 stages and passes the mel bins through them whole; with any
  // other factor or a bin count they do not divide, the file's weights may still fit (63 bins
  // halve to the 8 of 64), and every run would then fail. Refused here, by the setting's name.
  if (hp.subsampling_factor != 8) {
    transcribe_log(TRANSCRIBE_LOG_ERROR,
                   "%s: encoder subsampling_factor = %d is not supported (the encoder subsamples by 8)", b.label(),
                   hp.subsampling_factor);
    b.fail();
    return;
  }
  // The factor is known to be 8 here, so the remainder can't divide by zero. The function returns
  // nothing, so b.fail() is what tells the caller about the refusal.
  if (hp.num_mels < 1 || hp.num_mels % hp.subsampling_factor != 0) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "%s: \"%s\" = %d is not a multiple of the encoder's subsampling by %d",
                   b.label(), kFrontendNumMels, hp.num_mels, hp.subsampling_factor);
    b.fail();
    return;
  }
  const int64_t c = hp.subsampling_channels, d = hp.d_model;
  const TensorKind V = TensorKind::vector, M = TensorKind::matrix, C = TensorKind::conv;
  // The first stage reads the mel spectrogram as a one-channel image. The other 3 x 3 kernels are
  // depthwise, so their 1 stands for one input channel per group, and the 1 x 1 kernels mix the c
  // channels.
  b.bind(&pre.conv0_w, C, {3, 3, 1, c}, kPreConv0Weight);
  b.bind(&pre.conv0_b, V, {c}, kPreConv0Bias);
  b.bind(&pre.conv2_w, C, {3, 3, 1, c}, kPreConv2Weight);
  b.bind(&pre.conv2_b, V, {c}, kPreConv2Bias);
  b.bind(&pre.conv3_w, C, {1, 1, c, c}, kPreConv3Weight);
  b.bind(&pre.conv3_b, V, {c}, kPreConv3Bias);
  b.bind(&pre.conv5_w, C, {3, 3, 1, c}, kPreConv5Weight);
  b.bind(&pre.conv5_b, V, {c}, kPreConv5Bias);
  b.bind(&pre.conv6_w, C, {1, 1, c, c}, kPreConv6Weight);
  b.bind(&pre.conv6_b, V, {c}, kPreConv6Bias);
  // The projection takes all channels of all remaining mel bins of a frame as one vector: 256
  // channels and 10 bins need 2560 inputs.
  b.bind(&pre.out_w, M, {c * pre_encode_freq_bins(hp), d}, kPreOutWeight);
  b.bind(&pre.out_b, V, {d}, kPreOutBias);
}

// Needs the weights' data to be loaded already. An encoder without layers succeeds and leaves ctx
// and buffer as they were.
transcribe_status fold_layer_batch_norms(std::vector<ParakeetLayerWeights>* layers, int64_t d_model,
                                         ggml_backend_t backend, const char* label, ggml_context_ptr* ctx,
                                         ggml_backend_buffer_ptr* buffer) {
  // The batch-norm epsilon of the convolution modules.
  constexpr float kBatchNormEps = 1e-5f;
  if (layers->empty()) return TRANSCRIBE_OK;
  std::vector<BatchNormWeights> norms;
  for (const ParakeetLayerWeights& l : *layers) norms.push_back(l.batch_norm());
  std::vector<FoldedBatchNorm> folded;
  const transcribe_status st = fold_batch_norms(norms, d_model, kBatchNormEps, backend, label, &folded, ctx, buffer);
  // The layers are written only after the whole fold has succeeded, so a failure leaves none of
  // them half updated.
  if (st != TRANSCRIBE_OK) return st;
  // Pairs results with layers by position, relying on the fold keeping the order in which the
  // norms were collected.
  for (size_t i = 0; i < folded.size(); ++i) {
    (*layers)[i].block.bn_scale = folded[i].scale;
    (*layers)[i].block.bn_shift = folded[i].shift;
  }
  return TRANSCRIBE_OK;
}

// Fields not set here, among them the attention context sizes, keep the defaults of
// ParakeetHParams. The regular attention style also selects the non-causal subsampling, both in
// conv_flags and in pre_encode_freq_bins.
ParakeetHParams biased_encoder_view(const BiasedEncoderSizes& s) {
  ParakeetHParams v;
  v.n_layers = s.n_layers;
  v.d_model = s.d_model;
  v.n_heads = s.n_heads;
  v.d_ff = s.d_ff;
  v.conv_kernel = s.conv_kernel;
  v.subsampling_factor = s.subsampling_factor;
  v.subsampling_channels = s.subsampling_channels;
  v.pos_emb_max_len = s.pos_emb_max_len;
  v.use_bias = true;
  v.xscaling = false;
  v.att_context_style = kAttRegular;
  v.conv_norm_type = kConvBatchNorm;
  v.num_mels = s.num_mels;
  v.sample_rate = s.sample_rate;
  v.hop_length = s.hop_length;
  return v;
}

int32_t pre_encode_freq_bins(const ParakeetHParams& hp) {
  int32_t n = hp.num_mels;
  // Causal stages pad differently and keep one more bin: 80 bins go 41, 21, 11, against 40, 20, 10
  // otherwise. The style test must agree with causal_subsampling in conv_flags, or the
  // projection's bound width would not match what the graph feeds it.
  for (int i = 0; i < 3; ++i) n = hp.att_context_style == kAttChunkedLimited ? n / 2 + 1 : (n - 1) / 2 + 1;
  return n;
}

}  // namespace transcribe::parakeet
