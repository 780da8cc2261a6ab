#pragma once
// The sortformer network's graphs: the diarisation head over encoder frames (projection,
// post-norm transformer, sigmoid speaker outputs) and the streaming pass that runs the encoder
// and the head chunk by chunk over speaker cache + FIFO + chunk.

#include <cstdint>

#include <ggml.h>

#include "engine/blocks/conv_helpers.h"
#include "engine/core/model.h"
#include "engine/models/sortformer/model.h"
#include "engine/models/sortformer/stream.h"

namespace transcribe::sortformer {

// One post-norm transformer layer (layer-norm epsilon 1e-5, ReLU feed-forward); x [C, T].
ggml_tensor* transformer_layer(ggml_context* ctx, const TransformerLayerWeights& w, ggml_tensor* x, int32_t n_heads);

// Encoder output [D, T] → speaker probabilities [S, T]. `proj_out` and `tf_out` (may be null)
// receive the projection and transformer outputs.
ggml_tensor* diarisation_head(ggml_context* ctx, const SortformerDiarizer& d, ggml_tensor* enc,
                              ggml_tensor** proj_out = nullptr, ggml_tensor** tf_out = nullptr);

// The conformer layers over x [D, E] (already scaled) with the positional input [D, 2E - 1];
// every frame attends to every other. Null when a block refuses its geometry.
ggml_tensor* encoder_layers(ggml_context* ctx, const SortformerDiarizer& d, ggml_tensor* x, ggml_tensor* pos,
                            const ConvImplFlags& flags);

// The convolution kernels for the primary back end (by name), with the environment's switches.
ConvImplFlags sortformer_conv_flags(const char* backend_name);

// The streaming pass over `features` (`n_mels` rows of `n_frames` mel frames) with the session's
// scheduler and back ends; the session is also asked for aborts. On success the state's output
// holds S probabilities per own chunk frame. 1 for bad arguments or settings, 13 when aborted,
// 7, 4 or 8 for graph failures.
transcribe_status run_streaming(SortformerStreamState* state, const SortformerDiarizer& d, const char* backend_name,
                                transcribe_session* session, const SortformerStreamSettings& st,
                                const float* features, int32_t n_mels, int64_t n_frames);

}  // namespace transcribe::sortformer
