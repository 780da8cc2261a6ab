/*
 * Connects the tensors of a loaded ggml context to the model's weight structure, giving the
 * expected shape of each from the hyperparameters. One binder is passed through all blocks and
 * remembers failure, so whole groups are bound first and checked afterwards. The encoder comes
 * first, then either the CTC head or the predictor and joint network, then the optional prompt and
 * speaker parts. The hyperparameters must be filled in beforehand, except for the CTC class count,
 * which is written back from the tensor.
 */
#include "engine/models/parakeet/weights.h"

#include "engine/core/backend.h"
#include "engine/core/log.h"
#include "engine/core/weights.h"
#include "engine/models/parakeet/names.h"

namespace transcribe::parakeet {

transcribe_status bind_weights(ggml_context* ctx, ParakeetHParams* hp, ParakeetWeights* w) {
  using namespace names;
  if (ctx == nullptr || hp == nullptr || w == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  WeightBinder b(ctx, names::kArchitecture);
  const int64_t d = hp->d_model;
  const TensorKind V = TensorKind::vector, M = TensorKind::matrix;
  bind_pre_encode(b, *hp, w->pre_encode);
  // Stops before the layer list is sized and bound.
  if (b.failed()) return TRANSCRIBE_ERR_GGUF_LOAD;

  w->layers.assign(static_cast<size_t>(hp->n_layers), ParakeetLayerWeights{});
  for (int il = 0; il < hp->n_layers && !b.failed(); ++il) bind_encoder_layer(b, *hp, il, w->layers[static_cast<size_t>(il)]);
  if (b.failed()) return TRANSCRIBE_ERR_GGUF_LOAD;

  if (hp->head_kind == kHeadCtc) {
    // The class count (vocabulary plus blank) comes from the tensor itself.
    ggml_tensor* t = ggml_get_tensor(ctx, kCtcWeight);
    if (t == nullptr) {
      transcribe_log(TRANSCRIBE_LOG_ERROR, "parakeet: missing tensor \"%s\"", kCtcWeight);
      return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    // The weight is a 1 x d x n convolution kernel, so the class count is its third dimension.
    const int64_t n = t->ne[2];
    // One class would be the blank alone, with no vocabulary.
    if (n <= 1) {
      transcribe_log(TRANSCRIBE_LOG_ERROR, "parakeet: %s vocab+1 (=%lld) must be > 1", kCtcWeight,
                     static_cast<long long>(n));
      return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    b.bind(&w->ctc_w, M, {1, d, n}, kCtcWeight);
    b.bind(&w->ctc_b, V, {n}, kCtcBias);
    if (b.failed()) return TRANSCRIBE_ERR_GGUF_LOAD;
    // Published only once weight and bias both agree on n.
    hp->ctc_n_classes = static_cast<int32_t>(n);
  } else {
    const int64_t H = hp->predictor_hidden, Vv = hp->predictor_vocab, J = hp->joint_hidden,
                  E = hp->joint_num_extra_outputs;
    b.bind(&w->pred_embed, M, {H, Vv}, kPredEmbedWeight);
    w->lstm.assign(static_cast<size_t>(hp->predictor_n_layers), LstmLayerWeights{});
    for (int il = 0; il < hp->predictor_n_layers; ++il) {
      LstmLayerWeights& l = w->lstm[static_cast<size_t>(il)];
      // The factor 4 stacks the LSTM's three gates and its cell candidate in one matrix: a hidden
      // size of 640 gives 2560 rows.
      b.bind(&l.wx, M, {H, 4 * H}, kPredLstmWx, il);
      b.bind(&l.wh, M, {H, 4 * H}, kPredLstmWh, il);
      b.bind(&l.bias, V, {4 * H}, kPredLstmBias, il);
    }
    b.bind(&w->joint_enc_w, M, {d, J}, kJointEncWeight);
    b.bind(&w->joint_enc_b, V, {J}, kJointEncBias);
    b.bind(&w->joint_pred_w, M, {H, J}, kJointPredWeight);
    b.bind(&w->joint_pred_b, V, {J}, kJointPredBias);
    // The joint output scores the predictor's vocabulary followed by the extra outputs: 1025 and 5
    // would give 1030.
    b.bind(&w->joint_out_w, M, {J, Vv + E}, kJointOutWeight);
    b.bind(&w->joint_out_b, V, {Vv + E}, kJointOutBias);
    if (b.failed()) return TRANSCRIBE_ERR_GGUF_LOAD;
  }

  if (hp->prompt_enabled) {
    const int64_t P = hp->num_prompts, Q = hp->prompt_hidden;
    // The prompt vector is joined to the encoder output, hence d + P inputs; the second layer
    // returns to width d, so what follows sees the usual size.
    b.bind(&w->prompt_w0, M, {d + P, Q}, kPromptMlp0Weight);
    b.bind(&w->prompt_b0, V, {Q}, kPromptMlp0Bias);
    b.bind(&w->prompt_w2, M, {Q, d}, kPromptMlp2Weight);
    b.bind(&w->prompt_b2, V, {d}, kPromptMlp2Bias);
  }
  if (hp->spk_kernel_enabled) {
    for (int32_t layer : hp->spk_kernel_layers) {
      SpeakerKernelWeights k;
      // The tensor names are looked up by this layer number, not by the position in the list.
      k.layer = layer;
      b.bind(&k.w0, M, {d, d}, kSpkKernel0Weight, layer);
      b.bind(&k.b0, V, {d}, kSpkKernel0Bias, layer);
      b.bind(&k.w3, M, {d, d}, kSpkKernel3Weight, layer);
      b.bind(&k.b3, V, {d}, kSpkKernel3Bias, layer);
      if (hp->add_bg_spk_kernel) {
        k.has_bg = true;
        b.bind(&k.bg_w0, M, {d, d}, kBgSpkKernel0Weight, layer);
        b.bind(&k.bg_b0, V, {d}, kBgSpkKernel0Bias, layer);
        b.bind(&k.bg_w3, M, {d, d}, kBgSpkKernel3Weight, layer);
        b.bind(&k.bg_b3, V, {d}, kBgSpkKernel3Bias, layer);
      }
      // Copied into the list only after binding, so the copy carries the bound pointers.
      w->spk_kernels.push_back(k);
    }
  }
  // Failures in the prompt and speaker blocks surface only here.
  return b.failed() ? TRANSCRIBE_ERR_GGUF_LOAD : TRANSCRIBE_OK;
}

}  // namespace transcribe::parakeet
