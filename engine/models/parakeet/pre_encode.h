#pragma once
// The 8x convolution subsampling in front of the conformer layers: three stride-2 stages over
// (frequency, time), then a linear layer over the flattened channels and frequencies.

#include <ggml.h>

#include "engine/blocks/conv_helpers.h"

namespace transcribe {

struct SubsamplingWeights {
  ggml_tensor *conv0_w = nullptr, *conv0_b = nullptr;  // [3, 3, 1, C]
  ggml_tensor *conv2_w = nullptr, *conv2_b = nullptr;  // depthwise [3, 3, 1, C]
  ggml_tensor *conv3_w = nullptr, *conv3_b = nullptr;  // pointwise [1, 1, C, C]
  ggml_tensor *conv5_w = nullptr, *conv5_b = nullptr;
  ggml_tensor *conv6_w = nullptr, *conv6_b = nullptr;
  ggml_tensor *out_w = nullptr, *out_b = nullptr;  // [F' * C, d_model]
};

// Per-stage valid-frame masks of a padded batch ([1, T_k, 1, B] inputs the caller fills).
struct SubsamplingMasks {
  ggml_tensor* s1 = nullptr;
  ggml_tensor* s2 = nullptr;
  ggml_tensor* s3 = nullptr;
};

// mel [T, n_mels, 1, B] -> [d_model, T', B], or null (with an error line) when the output
// weight does not fit the flattened width. Reads conv2d_direct, subsampling_depthwise_direct
// and causal_subsampling of `flags`. Stage tensors are named "<prefix>.<stage>" when a prefix
// is given.
ggml_tensor* conformer_pre_encode(ggml_context* ctx, const SubsamplingWeights& w, ggml_tensor* mel,
                                  const ConvImplFlags& flags, const char* prefix, const char* family,
                                  SubsamplingMasks* masks);

}  // namespace transcribe
