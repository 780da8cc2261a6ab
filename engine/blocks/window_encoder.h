#pragma once
// The audio encoder of the families that cut speech into fixed mel windows (whisper, voxtral,
// moss): a stem of two kernel-3 convolutions (strides 1 and 2, each plus its bias and the exact
// GELU) that halves the frame rate, learned absolute positions, pre-norm transformer layers
// (x + Attn(LN(x)), then x + FFN(LN(x))) whose query, value and output projections carry biases
// and whose key projection has none, and a final layer norm; every norm has epsilon 1e-5 and the
// attention sees the whole window, unmasked.
//
// A family passes its bound tensors (WindowEncoderWeights, bound straight from its file), the
// mel input of one or more windows, its head count and its flash choice. It keeps its own
// argument checks and messages (the frame counts it takes), names the taps it dumps, and adds
// what follows the encoder itself: whisper's decoder, voxtral's stacking projector, moss's frame
// trim and adaptor.

#include <cstdint>
#include <vector>

#include <ggml.h>

#include "engine/blocks/attention.h"

namespace transcribe {

struct LayerNormWeights {
  ggml_tensor* w = nullptr;  // [d]
  ggml_tensor* b = nullptr;  // [d]
};

// fc1 [d, f] with bias [f], fc2 [f, d] with bias [d].
struct GeluFfnWeights {
  ggml_tensor* fc1_w = nullptr;
  ggml_tensor* fc1_b = nullptr;
  ggml_tensor* fc2_w = nullptr;
  ggml_tensor* fc2_b = nullptr;
};

// The 15 tensors of one layer, in the order the families' files list them (attn.k_b stays null).
struct WindowEncoderLayer {
  LayerNormWeights norm_attn;
  MhaWeights attn;  // [d, d] projections; q, v and out with [d] biases
  LayerNormWeights norm_ffn;
  GeluFfnWeights ffn;
};

struct WindowEncoderWeights {
  ggml_tensor* conv0_w = nullptr;  // [3, n_mels, d] (F32 or F16)
  ggml_tensor* conv0_b = nullptr;  // [d]
  ggml_tensor* conv1_w = nullptr;  // [3, d, d]
  ggml_tensor* conv1_b = nullptr;  // [d]
  ggml_tensor* pos_emb = nullptr;  // [d, max_positions]
  LayerNormWeights final_norm;
  std::vector<WindowEncoderLayer> layers;
};

struct WindowEncoderOptions {
  int32_t n_heads = 1;
  bool flash = true;
  // The mel input is [frames, n_mels, windows] (a bin's frames together) instead of
  // [n_mels, frames, windows] (a frame's bins together).
  bool time_major_mel = false;
};

// The graph's stages, for the family's names and dumps. With one window every tap is 2-D.
struct WindowEncoderTaps {
  ggml_tensor* conv0 = nullptr;    // [d, frames, W] after the first convolution, bias and GELU
  ggml_tensor* conv1 = nullptr;    // [d, T, W] after the second (T = frames / 2)
  ggml_tensor* pos_emb = nullptr;  // the table itself, or a view of its first T rows
  ggml_tensor* embed = nullptr;    // [d, T, W] stem plus positions
  std::vector<ggml_tensor*> blocks;  // each layer's output, [d, T · W]
  ggml_tensor* out = nullptr;        // [d, T · W] after the final norm: window w's frames at w · T
};

// fc2(GELU(fc1(LN(x)))) over x [d, ...] (the residual is the caller's).
ggml_tensor* prenorm_gelu_ffn(ggml_context* ctx, ggml_tensor* x, const LayerNormWeights& norm,
                              const GeluFfnWeights& ffn);

// One layer over x [d, T] or [d, T, W] (W windows, each attending only to itself).
ggml_tensor* window_encoder_layer(ggml_context* ctx, ggml_tensor* x, const WindowEncoderLayer& layer, int32_t n_heads,
                                  bool flash);

// The encoder over `mel` (see WindowEncoderOptions for its layout; an even frame count whose half
// is at most the position table's length, which the caller checks). Adds nodes to `ctx` only;
// the caller builds the graph from taps.out.
WindowEncoderTaps build_window_encoder(ggml_context* ctx, ggml_tensor* mel, const WindowEncoderWeights& w,
                                       const WindowEncoderOptions& options);

}  // namespace transcribe
