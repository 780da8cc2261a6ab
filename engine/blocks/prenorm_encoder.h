#pragma once
// The pre-norm transformer encoder block with biased projections and exact GELU that the
// speech-LLM audio encoders share: x + Attn(LN(x)), then x + FFN(LN(x)), layer norms with
// epsilon 1e-5 unless the options say otherwise.

#include <cstdint>

#include <ggml.h>

namespace transcribe {

struct PrenormEncoderLayer {
  ggml_tensor *norm_attn_w = nullptr, *norm_attn_b = nullptr;  // [D]
  ggml_tensor *q_w = nullptr, *q_b = nullptr;                  // [D, D], [D]
  ggml_tensor *k_w = nullptr, *k_b = nullptr;
  ggml_tensor *v_w = nullptr, *v_b = nullptr;
  ggml_tensor *out_w = nullptr, *out_b = nullptr;
  ggml_tensor *norm_ffn_w = nullptr, *norm_ffn_b = nullptr;  // [D]
  ggml_tensor *fc1_w = nullptr, *fc1_b = nullptr;            // [D, F], [F]
  ggml_tensor *fc2_w = nullptr, *fc2_b = nullptr;            // [F, D], [D]
};

// Where a family's block differs from the audio encoders': its layer-norm epsilon and a ReLU
// feed-forward in place of the exact GELU.
struct PrenormOptions {
  float eps = 1e-5f;
  bool relu = false;
};

// One block over x [D, T, B] (B utterances side by side). `mask` is additive [T, T, 1, B] (F16
// for the fused kernel, else F32) or null for unrestricted attention; `flash` takes the fused
// kernel. Biases may be null.
ggml_tensor *prenorm_encoder_block(ggml_context *ctx, ggml_tensor *x, ggml_tensor *mask, const PrenormEncoderLayer &w,
                                   int32_t n_heads, bool flash, const PrenormOptions &options = {});

}  // namespace transcribe
