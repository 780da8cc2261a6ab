/*
 * Looks up the model's tensors by name and expected shape and stores their handles in the weight
 * record. All shapes follow from the hyperparameters, and one helper serves each encoder layer.
 * Only the head in use is bound, so the other head's handles stay as they were. The binder
 * remembers a failure, which is why the single lookups go unchecked and the status is decided at
 * the end.
 */
#include "engine/models/gigaam/weights.h"

#include "engine/core/weights.h"
#include "engine/models/gigaam/names.h"

namespace transcribe::gigaam {
namespace {

void bind_block(WeightBinder& b, const GigaamHParams& hp, int il, ConformerLayerWeights& w) {
  using namespace names;
  // ggml puts the fastest-varying dimension first, so {d, f} maps d inputs to f outputs. With d =
  // 4 and f = 16, ff1_w1 widens 4 to 16 and ff1_w2 goes back to 4, as the residual sum needs.
  const int64_t d = hp.d_model, f = hp.d_ff, k = hp.conv_kernel;
  const TensorKind V = TensorKind::vector, M = TensorKind::matrix, C = TensorKind::conv;
  b.bind(&w.ff1_norm_w, V, {d}, kNormFf1Weight, il);
  b.bind(&w.ff1_norm_b, V, {d}, kNormFf1Bias, il);
  b.bind(&w.ff1_w1, M, {d, f}, kFf1Linear1Weight, il);
  b.bind(&w.ff1_b1, V, {f}, kFf1Linear1Bias, il);
  b.bind(&w.ff1_w2, M, {f, d}, kFf1Linear2Weight, il);
  b.bind(&w.ff1_b2, V, {d}, kFf1Linear2Bias, il);
  b.bind(&w.conv_norm_w, V, {d}, kNormConvWeight, il);
  b.bind(&w.conv_norm_b, V, {d}, kNormConvBias, il);
  // Yields 2 * d channels while the depthwise convolution below works on d, so the graph has to
  // halve them in between, as a gated linear unit does.
  b.bind(&w.pw1_w, C, {1, d, 2 * d}, kConvPointwise1Weight, il);
  b.bind(&w.pw1_b, V, {2 * d}, kConvPointwise1Bias, il);
  // The 1 in the middle means one input channel per filter: d separate filters of length k.
  b.bind(&w.dw_w, C, {k, 1, d}, kConvDepthwiseWeight, il);
  b.bind(&w.dw_b, V, {d}, kConvDepthwiseBias, il);
  b.bind(&w.conv_ln_w, V, {d}, kConvLnWeight, il);
  b.bind(&w.conv_ln_b, V, {d}, kConvLnBias, il);
  b.bind(&w.pw2_w, C, {1, d, d}, kConvPointwise2Weight, il);
  b.bind(&w.pw2_b, V, {d}, kConvPointwise2Bias, il);
  b.bind(&w.att_norm_w, V, {d}, kNormAttnWeight, il);
  b.bind(&w.att_norm_b, V, {d}, kNormAttnBias, il);
  b.bind(&w.q_w, M, {d, d}, kAttnQWeight, il);
  b.bind(&w.q_b, V, {d}, kAttnQBias, il);
  b.bind(&w.k_w, M, {d, d}, kAttnKWeight, il);
  b.bind(&w.k_b, V, {d}, kAttnKBias, il);
  b.bind(&w.v_w, M, {d, d}, kAttnVWeight, il);
  b.bind(&w.v_b, V, {d}, kAttnVBias, il);
  b.bind(&w.out_w, M, {d, d}, kAttnOutWeight, il);
  b.bind(&w.out_b, V, {d}, kAttnOutBias, il);
  b.bind(&w.ff2_norm_w, V, {d}, kNormFf2Weight, il);
  b.bind(&w.ff2_norm_b, V, {d}, kNormFf2Bias, il);
  b.bind(&w.ff2_w1, M, {d, f}, kFf2Linear1Weight, il);
  b.bind(&w.ff2_b1, V, {f}, kFf2Linear1Bias, il);
  b.bind(&w.ff2_w2, M, {f, d}, kFf2Linear2Weight, il);
  b.bind(&w.ff2_b2, V, {d}, kFf2Linear2Bias, il);
  b.bind(&w.final_norm_w, V, {d}, kNormOutWeight, il);
  b.bind(&w.final_norm_b, V, {d}, kNormOutBias, il);
}

}  // namespace

transcribe_status bind_weights(ggml_context* ctx, const GigaamHParams& hp, GigaamWeights* w) {
  using namespace names;
  if (ctx == nullptr || w == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  WeightBinder b(ctx, kArchitecture);
  const TensorKind V = TensorKind::vector, M = TensorKind::matrix, C = TensorKind::conv;
  const int64_t d = hp.d_model, ks = hp.subs_kernel_size;
  // A real FFT of n_fft points has n_fft / 2 + 1 distinct bins, so 400 points give 201 per mel
  // row.
  b.bind(&w->mel_filterbank, V, {hp.n_fft / 2 + 1, hp.num_mels}, kMelFilterbank);
  b.bind(&w->window, V, {hp.win_length}, kWindow);
  b.bind(&w->pre_conv0_w, C, {ks, hp.feat_in, d}, kPreConv0Weight);
  b.bind(&w->pre_conv0_b, V, {d}, kPreConv0Bias);
  b.bind(&w->pre_conv2_w, C, {ks, d, d}, kPreConv2Weight);
  b.bind(&w->pre_conv2_b, V, {d}, kPreConv2Bias);
  // Sized in full before binding starts, so the references to its elements stay valid through the
  // loop.
  w->blocks.assign(static_cast<size_t>(hp.n_layers), ConformerLayerWeights{});
  for (int il = 0; il < hp.n_layers; ++il) bind_block(b, hp, il, w->blocks[static_cast<size_t>(il)]);
  if (hp.head_is_ctc) {
    // A convolution of width 1 acts as a linear layer on each frame, from d channels to one score
    // per class.
    b.bind(&w->ctc_w, C, {1, d, hp.head_n_classes}, kCtcWeight);
    b.bind(&w->ctc_b, V, {hp.head_n_classes}, kCtcBias);
  } else {
    const int64_t H = hp.pred_hidden, J = hp.joint_hidden, N = hp.joint_n_classes;
    b.bind(&w->pred_embed, M, {H, hp.pred_vocab}, kPredEmbedWeight);
    w->lstm.assign(static_cast<size_t>(hp.pred_n_layers), GigaamLstmWeights{});
    for (int il = 0; il < hp.pred_n_layers; ++il) {
      GigaamLstmWeights& l = w->lstm[static_cast<size_t>(il)];
      // The three gates and the cell candidate of an LSTM are stacked in one matrix, hence 4 * H
      // outputs; H = 320 gives 1280.
      b.bind(&l.wx, M, {H, 4 * H}, kPredLstmWx, il);
      b.bind(&l.wh, M, {H, 4 * H}, kPredLstmWh, il);
      b.bind(&l.bias, V, {4 * H}, kPredLstmBias, il);
    }
    // Encoder and predictor outputs are both projected to width J so that they can be combined
    // before the last matrix scores N classes.
    b.bind(&w->joint_enc_w, M, {d, J}, kJointEncWeight);
    b.bind(&w->joint_enc_b, V, {J}, kJointEncBias);
    b.bind(&w->joint_pred_w, M, {H, J}, kJointPredWeight);
    b.bind(&w->joint_pred_b, V, {J}, kJointPredBias);
    b.bind(&w->joint_out_w, M, {J, N}, kJointOutWeight);
    b.bind(&w->joint_out_b, V, {N}, kJointOutBias);
  }
  return b.failed() ? TRANSCRIBE_ERR_GGUF_LOAD : TRANSCRIBE_OK;
}

}  // namespace transcribe::gigaam
