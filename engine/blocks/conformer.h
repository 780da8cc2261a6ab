#pragma once
// Conformer encoder layer blocks as pure graph builders: each adds nodes to the caller's ggml
// context and returns the output tensor; nothing is allocated or computed here, and cache
// tensors stay the caller's. Activations are [d_model, T, B] (features, frames, batch).

#include <cstdint>
#include <span>
#include <vector>

#include <ggml.h>

#include "engine/blocks/conv_helpers.h"

namespace transcribe {

// flash_kv_type value meaning "F16, or no conversion when the key weight is F32".
inline constexpr int32_t kFlashKvTypeAuto = GGML_TYPE_COUNT;

struct ConformerLayerOptions {
  int32_t d_model = 0;           // model width
  int32_t n_heads = 1;           // attention heads; d_head = d_model / n_heads
  int32_t conv_kernel_size = 0;  // depthwise kernel K
  int32_t flash_kv_type = 0;     // ggml type for K/V under flash attention; 0 = as is; kFlashKvTypeAuto
  bool flash_attn = false;       // fused flash attention for square self-attention
  ConvImplFlags conv_impl{};
  int32_t att_context_left = -1;   // attention window in frames; -1 unlimited
  int32_t att_context_right = -1;
  int32_t att_mask_mode = 0;             // 1: att_mask is added; else the window applies when both >= 0
  ggml_tensor* att_mask = nullptr;       // additive [T_kv, T_q, 1|H, 1|B]
  ggml_tensor* att_bias = nullptr;       // additive, whenever present
  int32_t conv_context_left = -1;        // conv padding in frames; -1 on either side: (K-1)/2 both
  int32_t conv_context_right = -1;
  ggml_tensor* conv_time_mask = nullptr;  // [T, 1, B], multiplied onto the gated conv output
  int32_t conv_norm_layer_norm = 0;      // layer norm instead of folded batch norm
  // A cache's next contents (its input's shape without the batch axis) go to one tensor per
  // batch stream, which may be that stream's input itself: it is read before it is written.
  ggml_tensor* att_cache = nullptr;       // [d_model, C, B] cached attention-input frames
  std::span<ggml_tensor* const> att_cache_out{};
  ggml_tensor* conv_cache = nullptr;      // [C, d_model, B] cached conv left-context frames
  std::span<ggml_tensor* const> conv_cache_out{};
  int32_t reserved = 0;
  ggml_tensor* k_cache = nullptr;         // [d_model, C, B] projected keys
  ggml_tensor* v_cache = nullptr;
  std::span<ggml_tensor* const> k_cache_out{};
  std::span<ggml_tensor* const> v_cache_out{};
  ggml_tensor* pos_proj = nullptr;        // W_pos · pos_emb, already computed: [d, L] or [d / H, L, H]
  // pos_emb is fill_rel_pos_table(L, d, (L - 1) / 2): its rows mirror about position 0, so
  // half of them are projected (see centred_pos_projection.h).
  bool pos_emb_centred = false;
  ggml_cgraph* graph = nullptr;           // receives the cache write-back copies
};

// Every bias and norm bias may be null.
struct ConformerLayerWeights {
  ggml_tensor *ff1_norm_w = nullptr, *ff1_norm_b = nullptr, *ff1_w1 = nullptr, *ff1_b1 = nullptr,
              *ff1_w2 = nullptr, *ff1_b2 = nullptr;
  ggml_tensor *att_norm_w = nullptr, *att_norm_b = nullptr;
  ggml_tensor *q_w = nullptr, *q_b = nullptr, *k_w = nullptr, *k_b = nullptr, *v_w = nullptr, *v_b = nullptr,
              *out_w = nullptr, *out_b = nullptr, *pos_w = nullptr, *pos_bias_u = nullptr,
              *pos_bias_v = nullptr;  // pos_bias_*: [d_head, n_heads]
  ggml_tensor *conv_norm_w = nullptr, *conv_norm_b = nullptr;
  ggml_tensor *pw1_w = nullptr, *pw1_b = nullptr;  // [1, d, 2d], [2d]
  ggml_tensor *dw_w = nullptr, *dw_b = nullptr;    // [K, 1, d], [d]
  ggml_tensor *pw2_w = nullptr, *pw2_b = nullptr;  // [1, d, d], [d]
  ggml_tensor *bn_scale = nullptr, *bn_shift = nullptr;
  ggml_tensor *conv_ln_w = nullptr, *conv_ln_b = nullptr;
  ggml_tensor *ff2_norm_w = nullptr, *ff2_norm_b = nullptr, *ff2_w1 = nullptr, *ff2_b1 = nullptr,
              *ff2_w2 = nullptr, *ff2_b2 = nullptr;
  ggml_tensor *final_norm_w = nullptr, *final_norm_b = nullptr;
};

// Called with named intermediate tensors ("after_ff1", "after_attn", "after_conv", "after_ff2",
// "out"); either member may be null.
struct StageHook {
  void (*fn)(void* user, const char* stage, ggml_tensor* t) = nullptr;
  void* user = nullptr;
};

// x + 0.5 · (W2 · silu(W1 · LN(x) + b1) + b2).
ggml_tensor* conformer_feed_forward(ggml_context* ctx, ggml_tensor* x, ggml_tensor* norm_w, ggml_tensor* norm_b,
                                    ggml_tensor* w1, ggml_tensor* b1, ggml_tensor* w2, ggml_tensor* b2);

// Pointwise GLU, depthwise conv, norm, SiLU, pointwise. x [d, T, B] -> [d, T_out, B] where
// T_out = T + padding - (K - 1) (T for symmetric or cached padding); with `residual`, that plus
// the module's output (the last product adds it as it stores its sums).
ggml_tensor* conformer_conv_module(ggml_context* ctx, ggml_tensor* x, const ConformerLayerWeights& w,
                                   const ConformerLayerOptions& o, ggml_tensor* residual = nullptr);

// Relative-position multi-head attention. kv_in [d, T_kv, B]; pos_emb [d, L]. Returns
// [d, T_q, B] (plus `residual` [d, T_q, B] when given), or null (with a line on stderr) when the
// positional table does not fit the geometry: rectangular attention needs L = T_q + T_kv - 1.
ggml_tensor* rel_pos_mhsa(ggml_context* ctx, ggml_tensor* kv_in, ggml_tensor* pos_emb, const ConformerLayerWeights& w,
                          const ConformerLayerOptions& o, ggml_tensor* q_in = nullptr, ggml_tensor* k_pre = nullptr,
                          ggml_tensor* v_pre = nullptr, ggml_tensor* residual = nullptr);

// One conformer layer; null when the attention refuses its geometry.
ggml_tensor* conformer_block(ggml_context* ctx, ggml_tensor* x, ggml_tensor* pos_emb, const ConformerLayerWeights& w,
                             const ConformerLayerOptions& o, const StageHook* hook = nullptr);

// Relative sinusoidal position table: `n_pos` rows of d values, row i for position
// `centre - i` (sin at even, cos at odd indices, wavelengths from 2π to 10000 · 2π).
void fill_rel_pos_table(std::vector<float>* out, int32_t n_pos, int32_t d_model, int32_t centre);

}  // namespace transcribe
