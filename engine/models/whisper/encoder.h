#pragma once
// The whisper encoder over one mel window, and the session step that runs it into the
// session's encoder output.

#include <cstdint>
#include <vector>

#include <ggml.h>

#include "engine/include/transcribe.h"
#include "engine/models/whisper/hparams.h"
#include "engine/models/whisper/weights.h"

namespace transcribe::whisper {

struct WhisperModel;
struct WhisperSession;

// Compute-context sizes of the graphs (tensor metadata only).
inline constexpr size_t kEncoderContextBytes = size_t{8} << 20;

struct WhisperEncoderGraph {
  ggml_cgraph* graph = nullptr;
  ggml_tensor* mel_in = nullptr;  // "enc.mel.in" F32 [n_mels, frames]
  ggml_tensor* conv1 = nullptr;
  ggml_tensor* conv2 = nullptr;
  ggml_tensor* pos_emb = nullptr;
  ggml_tensor* embed = nullptr;
  std::vector<ggml_tensor*> blocks;
  ggml_tensor* out = nullptr;  // "enc.final" [d, frames / 2]; null when the graph was refused
};

// Options of build_encoder_graph.
struct EncoderGraphOptions {
  int32_t n_mel_frames = 0;  // positive and even; half of it at most max_source_positions
  bool flash = true;
};

WhisperEncoderGraph build_encoder_graph(ggml_context* ctx, const WhisperWeights& w, const WhisperHParams& hp,
                                        const EncoderGraphOptions& options);

// Keeps the session's compute context when it holds at least `bytes` (cleared), else makes one
// of exactly `bytes`. False when that fails.
bool ensure_compute_ctx(WhisperSession* s, size_t bytes);

// Encodes `n_frames` mel frames (`mel`: frames x n_mels, a frame's bins together) into the
// session's encoder output [d, T]; *out_T (and the session) get T. With `dump` and dumping on,
// every stage is written.
transcribe_status run_encoder(WhisperSession* s, const WhisperModel* m, const float* mel, int32_t n_mels,
                              int32_t n_frames, bool dump, int32_t* out_T);

}  // namespace transcribe::whisper
