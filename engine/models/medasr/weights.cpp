/*
 * Connects the tensors of a loaded ggml context to the model's weight record, checking each
 * against a name, a kind and a shape derived from the hyperparameters. bind_weights handles the
 * tensors that exist once and calls bind_block for every encoder block. One WeightBinder passes
 * through all of it and collects failures, so the single status at the end covers the whole file.
 */
#include "engine/models/medasr/weights.h"

#include <string>

#include "engine/core/weights.h"
#include "engine/models/medasr/names.h"

namespace transcribe::medasr {
namespace {

// Shapes are in ggml order, input width first: {h, f} reads h values and puts out f.
void bind_block(WeightBinder& b, int index, const MedAsrHParams& hp, ConformerLayerWeights* l, BatchNormWeights* bn) {
  using namespace names;
  const TensorKind V = TensorKind::vector, M = TensorKind::matrix, C = TensorKind::conv;
  const int64_t h = hp.hidden, f = hp.intermediate;
  const std::string p = indexed(kBlock, index);
  auto name = [&p](const char* suffix) { return p + suffix; };
  b.bind(&l->ff1_norm_w, V, {h}, name(kNormFf1).c_str());
  b.bind(&l->ff1_w1, M, {h, f}, name(kFf1Up).c_str());
  b.bind(&l->ff1_w2, M, {f, h}, name(kFf1Down).c_str());
  b.bind(&l->att_norm_w, V, {h}, name(kNormAttn).c_str());
  // Query, key, value and output all map hidden to hidden, so the heads share the full width
  // between them.
  b.bind(&l->q_w, M, {h, h}, name(kAttnQ).c_str());
  b.bind(&l->k_w, M, {h, h}, name(kAttnK).c_str());
  b.bind(&l->v_w, M, {h, h}, name(kAttnV).c_str());
  b.bind(&l->out_w, M, {h, h}, name(kAttnO).c_str());
  b.bind(&l->conv_norm_w, V, {h}, name(kNormConv).c_str());
  b.bind(&l->pw1_w, C, {1, h, 2 * h}, name(kConvPointwise1).c_str());
  // The 1 is the input channel count per filter: each of the h channels is convolved with its own
  // kernel.
  b.bind(&l->dw_w, C, {hp.conv_kernel, 1, h}, name(kConvDepthwise).c_str());
  b.bind(&l->pw2_w, C, {1, h, h}, name(kConvPointwise2).c_str());
  // Goes to the separate record, because these raw values are folded later and are not used by the
  // layer as they stand.
  b.bind(&bn->weight, V, {h}, name(kConvBnWeight).c_str());
  b.bind(&bn->bias, V, {h}, name(kConvBnBias).c_str());
  b.bind(&bn->running_mean, V, {h}, name(kConvBnMean).c_str());
  b.bind(&bn->running_var, V, {h}, name(kConvBnVar).c_str());
  b.bind(&l->ff2_norm_w, V, {h}, name(kNormFf2).c_str());
  b.bind(&l->ff2_w1, M, {h, f}, name(kFf2Up).c_str());
  b.bind(&l->ff2_w2, M, {f, h}, name(kFf2Down).c_str());
  b.bind(&l->final_norm_w, V, {h}, name(kNormPost).c_str());
}

}  // namespace

transcribe_status bind_weights(ggml_context* ctx, const MedAsrHParams& hp, MedAsrWeights* w,
                               std::vector<BatchNormWeights>* raw_norms) {
  using namespace names;
  if (ctx == nullptr || w == nullptr || raw_norms == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  WeightBinder b(ctx, kArchitecture);
  const TensorKind V = TensorKind::vector, M = TensorKind::matrix, C = TensorKind::conv;
  const int64_t h = hp.hidden, K = hp.sub_kernel;
  // A real FFT of n_fft points has n_fft / 2 + 1 bins: 512 points give 257.
  b.bind(&w->mel_filterbank, V, {hp.num_mels, hp.n_fft / 2 + 1}, kMelFilterbank);
  b.bind(&w->window, V, {hp.win_length}, kWindow);
  b.bind(&w->dense0_w, M, {hp.num_mel_bins, h}, kDense0Weight);
  b.bind(&w->dense0_b, V, {h}, kDense0Bias);
  b.bind(&w->conv0_w, C, {K, h, h}, kConv0Weight);
  b.bind(&w->conv0_b, V, {h}, kConv0Bias);
  b.bind(&w->conv1_w, C, {K, h, hp.sub_channels}, kConv1Weight);
  b.bind(&w->conv1_b, V, {hp.sub_channels}, kConv1Bias);
  b.bind(&w->dense1_w, M, {hp.sub_channels, h}, kDense1Weight);
  b.bind(&w->dense1_b, V, {h}, kDense1Bias);
  // Both vectors get their final size before the loop, so the element addresses given to the
  // binder are not moved by a later growth. Old entries are replaced by empty ones.
  w->blocks.assign(static_cast<size_t>(hp.n_layers), ConformerLayerWeights{});
  raw_norms->assign(static_cast<size_t>(hp.n_layers), BatchNormWeights{});
  for (int i = 0; i < hp.n_layers; ++i) {
    bind_block(b, i, hp, &w->blocks[static_cast<size_t>(i)], &(*raw_norms)[static_cast<size_t>(i)]);
  }
  b.bind(&w->out_norm, V, {h}, kOutNorm);
  b.bind(&w->ctc_w, C, {1, h, hp.vocab_size}, kCtcProjWeight);
  b.bind(&w->ctc_b, V, {hp.vocab_size}, kCtcProjBias);
  // The single bind calls are not checked; the binder remembers a failure. On an error the record
  // may be partly filled and must not be used.
  return b.failed() ? TRANSCRIBE_ERR_GGUF_LOAD : TRANSCRIBE_OK;
}

}  // namespace transcribe::medasr
