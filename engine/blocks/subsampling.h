#pragma once
// The 8x convolution subsampling that turns a log-mel matrix into a conformer's input sequence:
// three stride-2 stages (a full 3x3 convolution, then two depthwise + pointwise pairs), each
// followed by ReLU and an optional valid-frame mask, then a linear projection.

#include <ggml.h>

#include "engine/blocks/conv_helpers.h"

namespace transcribe {

// Every bias may be null. Kernels are [KW, KH, in, out] (frequency x time).
struct SubsamplingWeights {
  ggml_tensor *conv0_w = nullptr, *conv0_b = nullptr;  // [3, 3, 1, C]
  ggml_tensor *conv2_w = nullptr, *conv2_b = nullptr;  // depthwise [3, 3, 1, C]
  ggml_tensor *conv3_w = nullptr, *conv3_b = nullptr;  // pointwise [1, 1, C, C]
  ggml_tensor *conv5_w = nullptr, *conv5_b = nullptr;
  ggml_tensor *conv6_w = nullptr, *conv6_b = nullptr;
  ggml_tensor *out_w = nullptr, *out_b = nullptr;  // [F' · C, d_model]
};

// Filled by conformer_pre_encode with the per-stage mask inputs ([1, T_stage, 1, B] F32, marked as
// graph inputs) the caller sets to 1 for valid frames and 0 for padding.
struct SubsamplingMasks {
  ggml_tensor* s1 = nullptr;
  ggml_tensor* s2 = nullptr;
  ggml_tensor* s3 = nullptr;
};

// mel [T, n_mels, 1, B] -> [d_model, T', B] (or [F' · C, T', B] without out_w). Null, with an
// error in the engine log under `family` ("conformer" when null), when the output weight does
// not fit F' · C or the clip is too short for the three stride-2 stages. `prefix` names the
// stage tensors "<prefix>.<stage>"; `masks` (may be null) receives the mask inputs.
ggml_tensor* conformer_pre_encode(ggml_context* ctx, const SubsamplingWeights& w, ggml_tensor* mel,
                                  const ConvImplFlags& flags, const char* prefix, const char* family,
                                  SubsamplingMasks* masks);

// Depthwise 2-D convolution through im2col. weight [KW, KH, 1, C], x [W, H, C, B].
ggml_tensor* conv2d_depthwise_im2col(ggml_context* ctx, ggml_tensor* weight, ggml_tensor* x, int stride0, int stride1,
                                     int pad0, int pad1, int dil0, int dil1);

// Zero padding 2 before / 1 after on ne0 and ne1 when enabled.
ggml_tensor* causal_pad_2d(bool enabled, ggml_context* ctx, ggml_tensor* x);

}  // namespace transcribe
