#pragma once
// The funasr_nano weight tensors, bound by name, shape and storage type into the shared blocks'
// records: the SAN-M encoder, the adaptor's linear layers and Transformer blocks, the decoder.

#include <vector>

#include <ggml.h>

#include "engine/blocks/prenorm_encoder.h"
#include "engine/blocks/sanm.h"
#include "engine/decoding/speech_lm.h"
#include "engine/include/transcribe.h"
#include "engine/models/funasr_nano/hparams.h"

namespace transcribe::funasr_nano {

struct Weights {
  SanmEncoderWeights encoder;
  ggml_tensor *linear1_w = nullptr, *linear1_b = nullptr;  // [encoder_dim, pre_ffn_dim]
  ggml_tensor *linear2_w = nullptr, *linear2_b = nullptr;  // [pre_ffn_dim, llm_dim]
  std::vector<PrenormEncoderLayer> adaptor_blocks;
  // Token embedding (also the tied head), per-layer projections and the output norm; each layer's
  // ffn_gate_up is filled when the gate and up halves are packed.
  speech_lm::DecoderWeights dec;
  std::vector<speech_lm::GateUp> dec_gate_up;
};

speech_lm::DecoderTensorNames decoder_names();
speech_lm::DecoderShape decoder_shape(const Hparams& hp);

// Binds every tensor in file order (1 without a context; 4 after one error line on the first
// missing or mismatching tensor).
transcribe_status bind_weights(ggml_context* ctx, const Hparams& hp, Weights* w);

}  // namespace transcribe::funasr_nano
