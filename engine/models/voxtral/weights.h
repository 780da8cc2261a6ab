#pragma once
// The voxtral weight tensors, bound by name, type and shape from the file's tensor descriptions
// straight into the shared blocks' records: the window encoder, the stacking projector and the
// causal-LM decoder.

#include <vector>

#include <ggml.h>

#include "engine/blocks/stacking_projector.h"
#include "engine/blocks/window_encoder.h"
#include "engine/decoding/speech_lm.h"
#include "engine/include/transcribe.h"
#include "engine/models/voxtral/hparams.h"

namespace transcribe::voxtral {

// The gate and up halves of a decoder layer's feed-forward, packed into the layer's
// ffn_gate_up at load.
struct VoxtralFfnHalves {
  ggml_tensor* gate = nullptr;  // [hidden, intermediate]
  ggml_tensor* up = nullptr;
};

struct VoxtralWeights {
  WindowEncoderWeights enc;  // final_norm is "enc.ln_post"
  StackingProjectorWeights proj;
  speech_lm::DecoderWeights dec;  // head: "dec.output.weight"
  std::vector<VoxtralFfnHalves> dec_ffn;
};

// Binds every tensor in the file's order; 4 after the core's message for the first missing or
// mismatching one, or "voxtral: ffn gate/up dtype mismatch at layer %d (%d vs %d)"; 1 without a
// context.
transcribe_status bind_weights(ggml_context* ctx, const VoxtralHParams& hp, VoxtralWeights* w);

}  // namespace transcribe::voxtral
