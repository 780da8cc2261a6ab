#pragma once
// Binding the SAN-M encoder of a Kaldi-feature family's file: its layers and norms under the
// shared names (sanm_names.h), checked for shape and storage type.

#include <cstdint>
#include <string>

#include "engine/blocks/sanm.h"
#include "engine/core/weights.h"

namespace transcribe {

struct SanmEncoderShape {
  int64_t d_input = 0;  // the first layer's input width
  int64_t d_model = 0;
  int64_t d_ff = 0;
  int64_t kernel = 0;  // FSMN taps
  int32_t n_blocks = 0;   // the first layer and n_blocks - 1 main layers
  int32_t tp_blocks = 0;  // second-stack layers
};

// One layer's 13 tensors under `prefix` (input `d_in` wide) in the record's order: norms and
// biases F32, the FSMN kernel F32 or F16, the matrices any matrix type.
void bind_sanm_layer(WeightBinder& b, const std::string& prefix, int64_t d_in, const SanmEncoderShape& s,
                     SanmLayerWeights* l);

// The first layer, the main layers, the after-norm, the second-stack layers and the tp-norm, in
// that order; the binder's failed() tells whether all were found.
void bind_sanm_encoder(WeightBinder& b, const SanmEncoderShape& s, SanmEncoderWeights* w);

}  // namespace transcribe
