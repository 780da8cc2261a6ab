#pragma once
// The window encoder of the whisper-style families' test models (build_window_encoder) under the
// family's own names: the stem, every layer and the final norm, with seeded random weights whose
// matrices are scaled down by their fan-in past 32 rows, as the families' numpy references read
// them.

#include <cstdint>
#include <string>
#include <vector>

#include <ggml.h>

#include "engine/blocks/window_encoder_weights.h"
#include "engine/testing/tensor_writer.h"

namespace velto::engine_testing {

struct WindowEncoderTestShape {
  int64_t n_mels = 0;
  int64_t d_model = 0;
  int64_t d_ffn = 0;
  int64_t max_positions = 0;
  uint32_t n_layers = 0;
  ggml_type matrix_type = GGML_TYPE_F32;  // the layers' projections and feed-forward matrices
};

// A matrix's scale for a fan-in of `fan_in` rows: 1 up to 32, sqrt(32 / fan_in) beyond.
float fan_in_scale(int64_t fan_in);

// `w.random` with a two-dimensional tensor's scale cut by fan_in_scale of its rows.
void write_fan_scaled(TensorWriter& w, const std::string& name, ggml_type type, const std::vector<int64_t>& ne,
                      float scale);

// The encoder's tensors in the order bind_window_encoder binds them.
void write_window_encoder(TensorWriter& w, const transcribe::WindowEncoderTensorNames& names,
                          const WindowEncoderTestShape& s);

}  // namespace velto::engine_testing
