#pragma once
// Intermediate tensors of a conformer encoder graph kept readable for developer dumps
// (TRANSCRIBE_DUMP_DIR): the subsampling output, the stages of the first block, a middle block
// and the last block. Any family that stacks conformer blocks can keep and dump the same set, so
// its dumps line up with every other family's.

#include <cstdint>

#include <ggml.h>

#include "engine/blocks/conformer.h"

namespace transcribe {

// Stages of the first block, in the order the block reaches them.
inline constexpr int kBlock0Stages = 5;
inline constexpr const char* kBlock0StageNames[kBlock0Stages] = {"ff1", "attn", "conv", "ff2", "out"};

struct EncoderTaps {
  ggml_tensor* pre_encode_out = nullptr;
  ggml_tensor* block0_stages[kBlock0Stages] = {};  // null when not kept
  ggml_tensor* mid_block_out = nullptr;
  ggml_tensor* last_block_out = nullptr;
  int32_t mid_block_index = -1;
  int32_t last_block_index = -1;
};

// The hook to hand the first conformer block: names each stage "<prefix>.block.0.after_<stage>"
// ("<prefix>.block.0.out" for the output), keeps it in `taps` and marks it for dumping. The
// returned hook points at `state`, which must outlive the block's build.
struct Block0TapState {
  EncoderTaps* taps = nullptr;
  const char* prefix = nullptr;
};
StageHook block0_tap_hook(Block0TapState* state);

// Keeps block `il`'s output when it is the middle (n_layers / 2) or the last block; block 0 is
// kept by its hook instead. Records both indices.
void tap_block_output(EncoderTaps* taps, int32_t il, int32_t n_layers, ggml_tensor* out);

// Writes the kept tensors of a computed graph: "<prefix>.pre_encode.out",
// "<prefix>.block.0.<stage>", "<prefix>.block.<index>.out". Nothing unless dumping is on.
void dump_encoder_taps(const EncoderTaps& taps, const char* prefix);

}  // namespace transcribe
