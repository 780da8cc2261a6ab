#pragma once
// The SAN-M encoder of the Kaldi-feature families' test models, under the names their files
// share (engine/blocks/sanm_names.h): the first layer, the main stack, its norm, the second
// stack and its norm, with seeded random weights. The numpy side is blocks_reference.sanm_encoder.

#include <cstdint>
#include <string>

#include <ggml.h>

#include "engine/testing/tensor_writer.h"

namespace velto::engine_testing {

struct SanmEncoderShape {
  int64_t d_input = 0;  // width of the first layer's input (stacked features)
  int64_t d_model = 0;
  int64_t d_ff = 0;
  int64_t kernel = 0;                     // FSMN memory taps
  uint32_t n_blocks = 0;                  // the first layer and n_blocks - 1 main layers
  uint32_t tp_blocks = 0;                 // layers of the second stack
  ggml_type matrix_type = GGML_TYPE_F32;  // storage of the projections and feed-forward matrices
};

// One layer's 13 tensors under `prefix` for an input `d_in` wide; matrices in the shape's matrix
// type, norm weights near 1.
void write_sanm_layer(TensorWriter& w, const std::string& prefix, int64_t d_in, const SanmEncoderShape& s);

// The whole encoder, in the order its tensors are bound.
void write_sanm_encoder(TensorWriter& w, const SanmEncoderShape& s);

}  // namespace velto::engine_testing
