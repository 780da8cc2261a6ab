#pragma once
// The moonshine step graphs: one token per utterance over a fixed key/value window, built once
// and re-run with new inputs, for one utterance or a batch decoded in lock step.
#include <cstdint>

#include <ggml.h>

#include "engine/core/backend.h"
#include "engine/models/moonshine/decoder.h"
#include "engine/models/moonshine/hparams.h"
#include "engine/models/moonshine/weights.h"

namespace transcribe::moonshine {

struct MoonshineKvCache;

struct StepGraph {
  ggml_tensor* token_ids = nullptr;   // int32 [B]
  ggml_tensor* pos_ids = nullptr;     // int32 [B]
  ggml_tensor* kv_idx = nullptr;      // int64 [1, B]: the cache row each new key and value goes to
  ggml_tensor* self_mask = nullptr;   // F16 [n_kv, 1, 1, B]: 0 visible, -inf hidden
  ggml_tensor* cross_mask = nullptr;  // F16 [T_max, 1, 1, B], batched graphs only
  ggml_tensor* argmax = nullptr;      // int32 [B]
  ggml_cgraph* graph = nullptr;
};

StepGraph build_step_graph(ggml_context* ctx, const MoonshineWeights& w, const MoonshineHParams& hp,
                           const MoonshineKvCache& kv, int32_t n_kv, int32_t T, bool flash);

// The batched step graph of any decoder sharing the layer (always on the fused attention path):
// one token per utterance of B, keys and values scattered to each utterance's row, attention
// over the first n_kv self rows and T_max cross rows of each utterance's block under its masks.
StepGraph build_step_graph_batched(ggml_context* ctx, const DecoderSpec& spec, const MoonshineKvCache& kv,
                                   int32_t n_kv, int32_t T_max, int32_t B);

// The smallest of 64, 128, 256, … that holds `positions`.
int32_t step_window(int32_t positions);

// Whether runs take the step graph and the batched graphs: on accelerators, or when a test asks
// for them on the CPU (they give the same tokens as the per-token graphs).
// Shared by both moonshine families.
bool use_step_graphs(const BackendSelection& selection);

namespace internal {
void set_step_graphs_for_testing(bool on);
}  // namespace internal

}  // namespace transcribe::moonshine
