#pragma once
// Non-owning handles to a parakeet model's weight tensors, bound by name with shape and type
// checks. Handles of parts the file's head or options do not use stay null.

#include <vector>

#include <ggml.h>

#include "engine/include/transcribe.h"
#include "engine/models/parakeet/hparams.h"

namespace transcribe::parakeet {

struct ParakeetLayerWeights {
  ggml_tensor *norm_ff1_w = nullptr, *norm_ff1_b = nullptr;
  ggml_tensor *ff1_linear1_w = nullptr, *ff1_linear1_b = nullptr, *ff1_linear2_w = nullptr, *ff1_linear2_b = nullptr;
  ggml_tensor *norm_attn_w = nullptr, *norm_attn_b = nullptr;
  ggml_tensor *q_w = nullptr, *q_b = nullptr, *k_w = nullptr, *k_b = nullptr, *v_w = nullptr, *v_b = nullptr;
  ggml_tensor *out_w = nullptr, *out_b = nullptr;
  ggml_tensor* pos_w = nullptr;
  ggml_tensor *pos_bias_u = nullptr, *pos_bias_v = nullptr;  // [d/h, h]
  ggml_tensor *norm_conv_w = nullptr, *norm_conv_b = nullptr;
  ggml_tensor *pw1_w = nullptr, *pw1_b = nullptr;  // [1, d, 2d]
  ggml_tensor *dw_w = nullptr, *dw_b = nullptr;    // [k, 1, d]
  ggml_tensor *pw2_w = nullptr, *pw2_b = nullptr;  // [1, d, d]
  ggml_tensor *bn_w = nullptr, *bn_b = nullptr, *bn_mean = nullptr, *bn_var = nullptr;
  ggml_tensor *bn_scale = nullptr, *bn_shift = nullptr;  // folded at load (batch norm only)
  ggml_tensor *norm_ff2_w = nullptr, *norm_ff2_b = nullptr;
  ggml_tensor *ff2_linear1_w = nullptr, *ff2_linear1_b = nullptr, *ff2_linear2_w = nullptr, *ff2_linear2_b = nullptr;
  ggml_tensor *norm_out_w = nullptr, *norm_out_b = nullptr;
};

struct LstmLayerWeights {
  ggml_tensor* wx = nullptr;    // [H, 4H], gates i, f, g, o
  ggml_tensor* wh = nullptr;    // [H, 4H]
  ggml_tensor* bias = nullptr;  // [4H]
};

struct SpeakerKernelWeights {
  int32_t layer = 0;
  ggml_tensor *w0 = nullptr, *b0 = nullptr, *w3 = nullptr, *b3 = nullptr;
  bool has_bg = false;
  ggml_tensor *bg_w0 = nullptr, *bg_b0 = nullptr, *bg_w3 = nullptr, *bg_b3 = nullptr;
};

struct ParakeetWeights {
  ggml_tensor *conv0_w = nullptr, *conv0_b = nullptr;  // [3, 3, 1, c]
  ggml_tensor *conv2_w = nullptr, *conv2_b = nullptr;  // depthwise [3, 3, 1, c]
  ggml_tensor *conv3_w = nullptr, *conv3_b = nullptr;  // pointwise [1, 1, c, c]
  ggml_tensor *conv5_w = nullptr, *conv5_b = nullptr;
  ggml_tensor *conv6_w = nullptr, *conv6_b = nullptr;
  ggml_tensor *pre_out_w = nullptr, *pre_out_b = nullptr;  // [c * F3, d]
  std::vector<ParakeetLayerWeights> layers;
  ggml_tensor* pred_embed = nullptr;  // [H, V]
  std::vector<LstmLayerWeights> lstm;
  ggml_tensor *joint_enc_w = nullptr, *joint_enc_b = nullptr;
  ggml_tensor *joint_pred_w = nullptr, *joint_pred_b = nullptr;
  ggml_tensor *joint_out_w = nullptr, *joint_out_b = nullptr;
  ggml_tensor *ctc_w = nullptr, *ctc_b = nullptr;  // [1, d, N]
  ggml_tensor *prompt_w0 = nullptr, *prompt_b0 = nullptr, *prompt_w2 = nullptr, *prompt_b2 = nullptr;
  std::vector<SpeakerKernelWeights> spk_kernels;
};

// Mel bins left after the three stride-2 pre-encode stages.
int32_t pre_encode_freq_bins(const ParakeetHParams& hp);

// Binds every tensor of `ctx` the hyper-parameters call for. 1 for a null context; 4 for a
// missing or mismatched tensor (after one error line); 0 on success. Writes ctc_n_classes.
transcribe_status bind_weights(ggml_context* ctx, ParakeetHParams* hp, ParakeetWeights* w);

}  // namespace transcribe::parakeet
