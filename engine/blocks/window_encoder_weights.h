#pragma once
// Binding the window encoder of a whisper-style family's file (build_window_encoder): the two
// convolutions, the positions, every layer and the final norm under the family's own names,
// checked for shape and storage type.

#include <cstdint>

#include "engine/blocks/window_encoder.h"
#include "engine/core/weights.h"

namespace transcribe {

// The family's tensor names; the layer ones hold "%d" for the layer index.
struct WindowEncoderTensorNames {
  const char* conv0_w;
  const char* conv0_b;
  const char* conv1_w;
  const char* conv1_b;
  const char* pos_emb;
  const char* final_norm_w;
  const char* final_norm_b;
  const char* norm_attn_w;
  const char* norm_attn_b;
  const char* q_w;
  const char* q_b;
  const char* k_w;
  const char* v_w;
  const char* v_b;
  const char* out_w;
  const char* out_b;
  const char* norm_ffn_w;
  const char* norm_ffn_b;
  const char* fc1_w;
  const char* fc1_b;
  const char* fc2_w;
  const char* fc2_b;
};

struct WindowEncoderShape {
  int64_t n_mels = 0;
  int64_t d_model = 0;
  int64_t d_ffn = 0;
  int64_t max_positions = 0;
  int32_t n_layers = 0;
};

// The stem (convolutions, positions, final norm), then each layer's 15 tensors in the order of
// WindowEncoderLayer, stopping at the first layer that fails; the binder's failed() tells whether
// all were found.
void bind_window_encoder(WeightBinder& b, const WindowEncoderTensorNames& names, const WindowEncoderShape& s,
                         WindowEncoderWeights* e);

}  // namespace transcribe
