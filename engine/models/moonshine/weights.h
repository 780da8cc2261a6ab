#pragma once
// The moonshine weight handles, bound by name and shape from the file's tensor descriptions.
#include <vector>

#include <ggml.h>

#include "engine/include/transcribe.h"
#include "engine/models/moonshine/hparams.h"

namespace transcribe {
class WeightBinder;
}  // namespace transcribe

namespace transcribe::moonshine {

struct MoonshineEncoderLayer {
  ggml_tensor* norm_attn = nullptr;
  ggml_tensor* q = nullptr;
  ggml_tensor* k = nullptr;
  ggml_tensor* v = nullptr;
  ggml_tensor* out = nullptr;
  ggml_tensor* norm_ffn = nullptr;
  ggml_tensor* fc1 = nullptr;
  ggml_tensor* fc1_bias = nullptr;
  ggml_tensor* fc2 = nullptr;
  ggml_tensor* fc2_bias = nullptr;
};

struct MoonshineDecoderLayer {
  ggml_tensor* norm_self = nullptr;
  ggml_tensor* self_q = nullptr;
  ggml_tensor* self_k = nullptr;
  ggml_tensor* self_v = nullptr;
  ggml_tensor* self_out = nullptr;
  ggml_tensor* norm_cross = nullptr;
  ggml_tensor* cross_q = nullptr;
  ggml_tensor* cross_k = nullptr;
  ggml_tensor* cross_v = nullptr;
  ggml_tensor* cross_out = nullptr;
  ggml_tensor* norm_ffn = nullptr;
  ggml_tensor* fc1 = nullptr;
  ggml_tensor* fc1_bias = nullptr;
  ggml_tensor* fc2 = nullptr;
  ggml_tensor* fc2_bias = nullptr;
};

struct MoonshineWeights {
  ggml_tensor* conv0 = nullptr;
  ggml_tensor* conv1 = nullptr;
  ggml_tensor* conv1_bias = nullptr;
  ggml_tensor* conv2 = nullptr;
  ggml_tensor* conv2_bias = nullptr;
  ggml_tensor* norm_weight = nullptr;
  ggml_tensor* norm_bias = nullptr;
  ggml_tensor* final_norm = nullptr;
  std::vector<MoonshineEncoderLayer> enc_layers;
  ggml_tensor* token_embd = nullptr;
  ggml_tensor* dec_final_norm = nullptr;
  std::vector<MoonshineDecoderLayer> dec_layers;
};

// Binds the decoder layers "dec.blocks.%d." of width D and SwiGLU half width F (shared with the
// streaming sibling, whose binder reports under its own family name).
void bind_decoder_layers(WeightBinder& b, int64_t D, int64_t F, int32_t n_layers,
                         std::vector<MoonshineDecoderLayer>* layers);

// Every tensor is required; 1 for a null argument, 4 after one error line naming the tensor.
transcribe_status bind_weights(ggml_context* ctx, const MoonshineHParams& hp, MoonshineWeights* w);

}  // namespace transcribe::moonshine
