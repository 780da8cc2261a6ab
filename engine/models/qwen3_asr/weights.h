#pragma once
// The qwen3_asr weight tensors, bound by name and shape from the file's tensor descriptions.

#include <vector>

#include <ggml.h>

#include "engine/blocks/prenorm_encoder.h"
#include "engine/decoding/speech_lm.h"
#include "engine/include/transcribe.h"
#include "engine/models/qwen3_asr/hparams.h"

namespace transcribe::qwen3_asr {

struct Weights {
  ggml_tensor* conv_w[3] = {};  // [3, 3, 1 or C, C]
  ggml_tensor* conv_b[3] = {};  // [C]
  ggml_tensor* conv_out = nullptr;  // [C · M3, D]
  std::vector<PrenormEncoderLayer> enc_layers;
  ggml_tensor* ln_post_w = nullptr;
  ggml_tensor* ln_post_b = nullptr;
  ggml_tensor* proj1_w = nullptr;
  ggml_tensor* proj1_b = nullptr;
  ggml_tensor* proj2_w = nullptr;
  ggml_tensor* proj2_b = nullptr;
  // Token embedding (also the tied head), per-layer projections and the output norm; each
  // layer's ffn_gate_up is filled when the gate and up halves are packed.
  speech_lm::DecoderWeights dec;
  std::vector<speech_lm::GateUp> dec_ffn;
};

// Mel bins after the three stride-2 convolutions.
int32_t mel_after_convs(int32_t num_mel_bins);

// The decoder's names and sizes, for binding and packing.
speech_lm::DecoderTensorNames decoder_names();
speech_lm::DecoderShape decoder_shape(const Hparams& hp);

// Binds every tensor (4 with the core's message on the first that fails; null context: 1).
transcribe_status bind_weights(ggml_context* ctx, const Hparams& hp, Weights* w);

}  // namespace transcribe::qwen3_asr
