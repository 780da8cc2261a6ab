#pragma once
// The voxtral audio encoder over whole windows of mel frames (the shared window encoder) and the
// stacking projector that turns its frames into audio tokens. Both builders only build the graph;
// the runs allocate, upload and compute it.

#include <cstdint>
#include <vector>

#include <ggml.h>

#include "engine/models/voxtral/hparams.h"
#include "engine/models/voxtral/weights.h"

namespace transcribe::voxtral {

// Graph nodes of one encoder graph (single or batched).
inline constexpr size_t kEncoderGraphNodes = 8192;

struct EncoderGraph {
  ggml_tensor* mel_in = nullptr;   // "enc.mel.in" F32 [num_mel_bins, F]
  ggml_tensor* out = nullptr;      // "proj.out" F32 [hidden_size, A]
  ggml_tensor* enc_out = nullptr;  // "enc.out" F32 [d_model, max_source_positions]
  std::vector<ggml_tensor*> blocks;  // "enc.block.%d.out"
  ggml_cgraph* graph = nullptr;      // null: refused (logged)
};

struct EncoderGraphBatched {
  ggml_tensor* mel_in = nullptr;  // "enc.mel.in.batched" F32 [num_mel_bins, F, W]
  ggml_tensor* out = nullptr;     // "proj.out.batched" F32 [hidden_size, A, W]
  ggml_cgraph* graph = nullptr;
};

// One window of `n_mel_frames` frames (positive, even, and twice max_source_positions).
EncoderGraph build_encoder_graph(ggml_context* ctx, const VoxtralWeights& w, const VoxtralHParams& hp,
                                 int32_t n_mel_frames, bool flash);

// `n_windows` windows side by side; refused without flash attention.
EncoderGraphBatched build_encoder_graph_batched(ggml_context* ctx, const VoxtralWeights& w, const VoxtralHParams& hp,
                                                int32_t n_mel_frames, int32_t n_windows, bool flash);

}  // namespace transcribe::voxtral
