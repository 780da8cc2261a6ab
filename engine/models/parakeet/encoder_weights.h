#pragma once
// The FastConformer encoder under parakeet's tensor names, bound with shape and type checks: the
// encoder of parakeet and of the families that reuse it (the encoder-decoder families, and the
// diarizer, which parakeet files may also embed). A library of its own, so that the diarizer
// binds it without linking the family that embeds it.

#include <vector>

#include <ggml-cpp.h>
#include <ggml.h>

#include "engine/blocks/batch_norm.h"
#include "engine/blocks/conformer.h"
#include "engine/blocks/subsampling.h"
#include "engine/core/backend.h"
#include "engine/core/weights.h"
#include "engine/include/transcribe.h"
#include "engine/models/parakeet/hparams.h"

namespace transcribe::parakeet {

struct ParakeetLayerWeights {
  // What the conformer block reads. The file's convolution-norm pair ("conv.bn" weight and bias)
  // sits in block.conv_ln_w / conv_ln_b whichever the norm type: a layer norm uses it as it is,
  // a batch norm is folded at load with the running statistics below into block.bn_scale and
  // block.bn_shift.
  ConformerLayerWeights block;
  ggml_tensor* bn_running_mean = nullptr;  // batch norm only
  ggml_tensor* bn_running_var = nullptr;

  // The batch norm as the folding at load takes it.
  BatchNormWeights batch_norm() const {
    return {.weight = block.conv_ln_w,
            .bias = block.conv_ln_b,
            .running_mean = bn_running_mean,
            .running_var = bn_running_var};
  }
};

// The sizes of a FastConformer encoder stored under parakeet's tensor names with every bias, no
// input scaling, unlimited attention context and a batch-norm convolution norm: the encoders of
// the families that feed it to a decoder of their own.
struct BiasedEncoderSizes {
  int32_t n_layers = 0;
  int32_t d_model = 0;
  int32_t n_heads = 0;
  int32_t d_ff = 0;
  int32_t conv_kernel = 0;
  int32_t subsampling_factor = 0;
  int32_t subsampling_channels = 0;
  int32_t pos_emb_max_len = 0;
  int32_t num_mels = 0;
  int32_t sample_rate = 0;
  int32_t hop_length = 0;
};

// Those sizes as the hyper-parameters parakeet's binders and graph builders read.
ParakeetHParams biased_encoder_view(const BiasedEncoderSizes& sizes);

// Mel bins left after the three stride-2 pre-encode stages.
int32_t pre_encode_freq_bins(const ParakeetHParams& hp);

// The shared FastConformer encoder's pieces, for the families that reuse it (the encoder-decoder
// families bind the same tensor names). A failure shows in the binder.
void bind_pre_encode(WeightBinder& b, const ParakeetHParams& hp, SubsamplingWeights& pre);
void bind_encoder_layer(WeightBinder& b, const ParakeetHParams& hp, int il, ParakeetLayerWeights& l);

// Folds every layer's convolution batch norm into the scale and shift the block reads, held by a
// new context and buffer on `backend`. 0, out of memory, or 4 for unreadable statistics.
transcribe_status fold_layer_batch_norms(std::vector<ParakeetLayerWeights>* layers, int64_t d_model,
                                         ggml_backend_t backend, const char* label, ggml_context_ptr* ctx,
                                         ggml_backend_buffer_ptr* buffer);

}  // namespace transcribe::parakeet
