#pragma once
// The moonshine_streaming weight handles, bound by name and shape from the file's tensor
// descriptions. The encoder and decoder layers are moonshine's records.
#include <vector>

#include <ggml.h>

#include "engine/include/transcribe.h"
#include "engine/models/moonshine/weights.h"
#include "engine/models/moonshine_streaming/hparams.h"

namespace transcribe::moonshine_streaming {

struct MoonshineStreamingWeights {
  ggml_tensor* comp_log_k = nullptr;
  ggml_tensor* linear = nullptr;
  ggml_tensor* conv1 = nullptr;
  ggml_tensor* conv1_bias = nullptr;
  ggml_tensor* conv2 = nullptr;
  ggml_tensor* conv2_bias = nullptr;
  ggml_tensor* final_norm = nullptr;
  std::vector<moonshine::MoonshineEncoderLayer> enc_layers;
  ggml_tensor* pos_emb = nullptr;
  ggml_tensor* proj = nullptr;  // only with adapter_has_proj
  ggml_tensor* token_embd = nullptr;
  ggml_tensor* dec_final_norm = nullptr;
  ggml_tensor* lm_head = nullptr;
  std::vector<moonshine::MoonshineDecoderLayer> dec_layers;
};

// Every tensor is required (the projection only with adapter_has_proj); 1 for a null argument,
// 4 after one error line naming the tensor.
transcribe_status bind_weights(ggml_context* ctx, const MoonshineStreamingHParams& hp, MoonshineStreamingWeights* w);

}  // namespace transcribe::moonshine_streaming
