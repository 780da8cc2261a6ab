#pragma once
// The moonshine_streaming stages between samples and the decoder's cross-attention cache: the
// embedder and sliding-window encoder over a window of samples, the adapter that turns encoder
// frames into decoder memory rows, and the cross-attention projection of those rows.
#include <cstdint>
#include <vector>

#include <ggml.h>

#include "engine/include/transcribe.h"
#include "engine/models/moonshine_streaming/hparams.h"
#include "engine/models/moonshine_streaming/weights.h"

namespace transcribe::moonshine {
struct MoonshineKvCache;
}  // namespace transcribe::moonshine

namespace transcribe::moonshine_streaming {

struct MoonshineStreamingModel;

struct StreamingEncoderGraph {
  ggml_tensor* audio = nullptr;  // "enc.audio.in" [n]
  ggml_tensor* cmvn = nullptr;
  ggml_tensor* comp = nullptr;
  ggml_tensor* linear = nullptr;
  ggml_tensor* conv1 = nullptr;
  ggml_tensor* conv2 = nullptr;
  std::vector<ggml_tensor*> masks;   // "enc.swa_mask.%d" F32 [T, T] per layer
  std::vector<ggml_tensor*> blocks;  // null for layers whose output is not dumped
  ggml_tensor* out = nullptr;        // "enc.final" [d, T]
  ggml_cgraph* graph = nullptr;
  int32_t T = 0;
};

StreamingEncoderGraph build_encoder_graph(ggml_context* ctx, const MoonshineStreamingWeights& w,
                                          const MoonshineStreamingHParams& hp, int32_t n_samples, bool flash);

// Row i (query) of the T × T mask holds 0 for key j when 0 ≤ i − j < left or 0 < j − i < right,
// −∞ otherwise.
void fill_window_mask(int32_t T, int32_t left, int32_t right, float* out);

// The encoder over n samples (a multiple of frame_len): d × T float32 values, frame-major.
transcribe_status encode_window(transcribe_session* session, const MoonshineStreamingModel& m, const float* samples,
                                int32_t n_samples, bool dump, std::vector<float>* frames, int32_t* T);

// Memory rows of n_frames encoder frames whose first has absolute position first_position:
// D × n_frames values. Positions at or past P are refused with "input too long" (17).
transcribe_status run_adapter(transcribe_session* session, const MoonshineStreamingModel& m, const float* frames,
                              int32_t n_frames, int32_t first_position, bool dump, std::vector<float>* rows);

struct StreamingCrossGraph {
  ggml_tensor* rows = nullptr;  // "dec.encoder_in_adapted" [D, T]
  ggml_cgraph* graph = nullptr;
};

// Every decoder layer's cross keys and values of T memory rows, written into the cache.
StreamingCrossGraph build_cross_kv_graph(ggml_context* ctx, const MoonshineStreamingWeights& w,
                                         const MoonshineStreamingHParams& hp, const moonshine::MoonshineKvCache& kv,
                                         int32_t T);

}  // namespace transcribe::moonshine_streaming
