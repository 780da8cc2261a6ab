/*
 * Collects chosen encoder tensors while a graph is built and writes them out after it has been
 * computed. The hook fills the first block's slots in EncoderTaps, tap_block_output adds the
 * middle and last blocks, and the dump reads them all back. The subsampling output is only read
 * here, so the caller has to store it.
 */
#include "engine/blocks/encoder_taps.h"

#include <cstdio>
#include <cstring>

#include "engine/core/dump.h"

namespace transcribe {
namespace {

// The names the conformer block gives its stages, in kBlock0StageNames order.
constexpr const char* kHookStages[kBlock0Stages] = {"after_ff1", "after_attn", "after_conv", "after_ff2", "out"};

// The matching index picks the slot, which ties the hook's names to the shorter dump names. A
// stage that matches none is ignored.
void keep_block0_stage(void* user, const char* stage, ggml_tensor* t) {
  auto* state = static_cast<Block0TapState*>(user);
  for (int i = 0; i < kBlock0Stages; ++i) {
    if (std::strcmp(stage, kHookStages[i]) != 0) continue;
    char name[64];
    std::snprintf(name, sizeof name, "%s.block.0.%s", state->prefix, stage);
    ggml_set_name(t, name);
    state->taps->block0_stages[i] = dump_mark_output(t);
  }
}

}  // namespace

StageHook block0_tap_hook(Block0TapState* state) { return StageHook{&keep_block0_stage, state}; }

void tap_block_output(EncoderTaps* taps, int32_t il, int32_t n_layers, ggml_tensor* out) {
  // With 17 layers these are 8 and 16. With 2 both are 1, so both slots hold the same tensor; with
  // 1 both are 0 and neither slot is filled.
  taps->mid_block_index = n_layers / 2;
  taps->last_block_index = n_layers - 1;
  if (il >= 1 && il == taps->mid_block_index) taps->mid_block_out = dump_mark_output(out);
  if (il >= 1 && il == taps->last_block_index) taps->last_block_out = dump_mark_output(out);
}

void dump_encoder_taps(const EncoderTaps& taps, const char* prefix) {
  if (!dump_enabled()) return;
  char name[64], stage[64];
  std::snprintf(name, sizeof name, "%s.pre_encode.out", prefix);
  dump_tensor(name, taps.pre_encode_out, "encoder.pre_encode");
  for (int i = 0; i < kBlock0Stages; ++i) {
    if (taps.block0_stages[i] == nullptr) continue;
    std::snprintf(name, sizeof name, "%s.block.0.%s", prefix, kBlock0StageNames[i]);
    std::snprintf(stage, sizeof stage, "encoder.block0.%s", kBlock0StageNames[i]);
    dump_tensor(name, taps.block0_stages[i], stage);
  }
  const struct {
    ggml_tensor* t;
    int32_t index;
    const char* stage;
  } blocks[2] = {{taps.mid_block_out, taps.mid_block_index, "encoder.block.mid.out"},
                 {taps.last_block_out, taps.last_block_index, "encoder.block.last.out"}};
  for (const auto& b : blocks) {
    if (b.t == nullptr) continue;
    std::snprintf(name, sizeof name, "%s.block.%d.out", prefix, b.index);
    dump_tensor(name, b.t, b.stage);
  }
}

}  // namespace transcribe
