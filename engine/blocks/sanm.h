#pragma once
// SAN-M encoder layers of the Kaldi-feature families (self-attention with an FSMN memory
// branch) and the sinusoidal position table those families add to their input.

#include <cstdint>
#include <vector>

#include <ggml.h>

namespace transcribe {

struct SanmLayerWeights {
  ggml_tensor *norm1_w = nullptr, *norm1_b = nullptr;
  ggml_tensor *qkv_w = nullptr, *qkv_b = nullptr;  // [d_in, 3d], [3d]
  ggml_tensor *out_w = nullptr, *out_b = nullptr;  // [d, d]
  ggml_tensor* fsmn_w = nullptr;                   // [K, 1, d] depthwise over time
  ggml_tensor *norm2_w = nullptr, *norm2_b = nullptr;
  ggml_tensor *ffn_w1 = nullptr, *ffn_b1 = nullptr, *ffn_w2 = nullptr, *ffn_b2 = nullptr;
};

struct SanmAttentionOptions {
  int32_t n_heads = 1;
  int32_t d_model = 0;     // attention width d
  int32_t fsmn_kernel = 0;
  ggml_tensor* att_mask = nullptr;   // additive [T, T, 1|H, 1|B]
  ggml_tensor* fsmn_mask = nullptr;  // [1, T, B], multiplied onto the values before the FSMN
  int32_t flash_attn = 0;            // 1: fused flash attention when no att_mask is given
};

// v [d, T, B] (rows contiguous) -> depthwise memory over time plus v, plus `residual` (null: none).
ggml_tensor* sanm_fsmn_block(ggml_context* ctx, ggml_tensor* v, ggml_tensor* weight, int32_t kernel,
                             ggml_tensor* mask, ggml_tensor* residual = nullptr);
// The attention and its memory branch, plus `residual` (null: none).
ggml_tensor* sanm_self_attention(ggml_context* ctx, ggml_tensor* x, const SanmLayerWeights& w,
                                 const SanmAttentionOptions& o, ggml_tensor* residual = nullptr);
// The feed-forward block, plus `residual` (null: none).
ggml_tensor* sanm_feed_forward(ggml_context* ctx, ggml_tensor* x, const SanmLayerWeights& w,
                               ggml_tensor* residual = nullptr);
ggml_tensor* sanm_encoder_layer(ggml_context* ctx, ggml_tensor* x, const SanmLayerWeights& w,
                                const SanmAttentionOptions& o);
// The first layer, whose input width differs from d: no attention residual.
ggml_tensor* sanm_encoder_layer_first(ggml_context* ctx, ggml_tensor* x, const SanmLayerWeights& w,
                                      const SanmAttentionOptions& o);

// The encoder the Kaldi-feature families share: a first layer (input d_input wide), the main
// stack, its norm, a second ("tp") stack and its norm (layer norms of epsilon 1e-12).
struct SanmEncoderWeights {
  SanmLayerWeights first;
  std::vector<SanmLayerWeights> main;  // n_blocks - 1
  ggml_tensor *after_norm_w = nullptr, *after_norm_b = nullptr;
  std::vector<SanmLayerWeights> tp;  // tp_blocks
  ggml_tensor *tp_norm_w = nullptr, *tp_norm_b = nullptr;
};

// The outputs of the encoder's stages, for dumps: the first layer, the main stack's first,
// middle (index count / 2) and last layer, its norm, the same three of the second stack and the
// last norm. A stack without layers leaves its three null; with one layer they are one tensor.
struct SanmEncoderTaps {
  ggml_tensor* first = nullptr;
  ggml_tensor *main_first = nullptr, *main_mid = nullptr, *main_last = nullptr;
  ggml_tensor* after_norm = nullptr;
  ggml_tensor *tp_first = nullptr, *tp_mid = nullptr, *tp_last = nullptr;
  ggml_tensor* tp_norm = nullptr;
};

// x [d_input, T, B] through the whole encoder with the same options for every layer: [d, T, B].
// `taps` (may be null) receives the stages' outputs.
ggml_tensor* sanm_encoder_stack(ggml_context* ctx, ggml_tensor* x, const SanmEncoderWeights& w,
                                const SanmAttentionOptions& o, SanmEncoderTaps* taps);

// out = frames rows of dim values: sin(p·inv[i]) then cos(p·inv[i]) with p = t + 1 and
// inv[i] = exp(-ln(10000) · i / (dim/2 - 1)); zeros when dim < 4 or frames < 1.
void sinusoidal_position_encoding(std::vector<float>& out, int32_t dim, int32_t frames);

}  // namespace transcribe
