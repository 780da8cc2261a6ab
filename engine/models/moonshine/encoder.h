#pragma once
// The moonshine graphs over raw samples: the convolution stem and transformer encoder, the
// projections of the encoder output into the decoder's cross-attention cache, and the attention
// and rotary pieces the decoder shares with them.
#include <cstdint>
#include <vector>

#include <ggml.h>

#include "engine/models/moonshine/hparams.h"
#include "engine/models/moonshine/weights.h"

namespace transcribe::moonshine {

struct MoonshineKvCache;

struct EncoderGraph {
  ggml_tensor* audio = nullptr;  // "enc.audio.in" [n]
  ggml_tensor* pos = nullptr;    // "enc.pos_ids" int32 [T]
  ggml_tensor* out = nullptr;    // "enc.final" [d, T]
  ggml_tensor* conv1 = nullptr;
  ggml_tensor* groupnorm = nullptr;
  ggml_tensor* conv2 = nullptr;
  ggml_tensor* conv3 = nullptr;
  std::vector<ggml_tensor*> blocks;
  ggml_cgraph* graph = nullptr;
  int32_t T = 0;
};

struct CrossKvGraph {
  ggml_tensor* encoder_out = nullptr;  // "dec.encoder_out" [D, T] or [D, T_max, B]
  ggml_cgraph* graph = nullptr;
};

EncoderGraph build_encoder_graph(ggml_context* ctx, const MoonshineWeights& w, const MoonshineHParams& hp,
                                 int32_t n_samples, bool flash);

CrossKvGraph build_cross_kv_graph(ggml_context* ctx, const MoonshineWeights& w, const MoonshineHParams& hp,
                                  const MoonshineKvCache& kv, int32_t T);

// Every decoder layer's cross keys and values of T memory rows of D values for each of B
// utterances (input `input_name`, [D, T, B]), written into the cache. Shared by both families.
CrossKvGraph cross_kv_graph(ggml_context* ctx, const std::vector<MoonshineDecoderLayer>& layers, int64_t D,
                            const MoonshineKvCache& kv, int32_t T, int32_t B, const char* input_name);

// x [hd·H, n] projected rows → heads [hd, H, n] rotated on their first rotary_dims values.
ggml_tensor* rotate_heads(ggml_context* ctx, ggml_tensor* x, ggml_tensor* pos, int32_t hd, int32_t H,
                          const MoonshineHParams& hp);
ggml_tensor* rotate_heads(ggml_context* ctx, ggml_tensor* x, ggml_tensor* pos, int32_t hd, int32_t H, int32_t n_rot,
                          float theta);

// Attention of q [hd, Tq, H, B] over k, v [hd, Tk, H, B] (views allowed) with scale 1/√hd, the
// head width padded with zeros to a multiple of `pad_multiple` inside; `mask` [Tk, Tq, 1, B] may
// be null (F16 for the fused kernel). Returns the heads merged, [hd·H, Tq·B].
ggml_tensor* attend_heads(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, ggml_tensor* mask,
                          int32_t hd, int32_t pad_multiple, bool flash);

}  // namespace transcribe::moonshine
