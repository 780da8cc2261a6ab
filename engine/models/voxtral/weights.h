#pragma once
// The voxtral weight tensors, bound by name, type and shape from the file's tensor descriptions
// straight into the shared blocks' records: the window encoder, the stacking projector and the
// causal-LM decoder.

#include <vector>

#include <ggml.h>

#include "engine/blocks/stacking_projector.h"
#include "engine/blocks/window_encoder.h"
#include "engine/blocks/window_encoder_weights.h"
#include "engine/decoding/speech_lm.h"
#include "engine/include/transcribe.h"
#include "engine/models/voxtral/hparams.h"
#include "engine/models/voxtral/names.h"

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

// The window encoder's tensors under this family's names (its weights and its test files).
inline WindowEncoderTensorNames window_encoder_names() {
  using namespace names;
  return {.conv0_w = kEncConv0W,
          .conv0_b = kEncConv0B,
          .conv1_w = kEncConv1W,
          .conv1_b = kEncConv1B,
          .pos_emb = kEncPosEmb,
          .final_norm_w = kEncLnPostW,
          .final_norm_b = kEncLnPostB,
          .norm_attn_w = kEncNormAttnW,
          .norm_attn_b = kEncNormAttnB,
          .q_w = kEncQW,
          .q_b = kEncQB,
          .k_w = kEncKW,
          .v_w = kEncVW,
          .v_b = kEncVB,
          .out_w = kEncOutW,
          .out_b = kEncOutB,
          .norm_ffn_w = kEncNormFfnW,
          .norm_ffn_b = kEncNormFfnB,
          .fc1_w = kEncFc1W,
          .fc1_b = kEncFc1B,
          .fc2_w = kEncFc2W,
          .fc2_b = kEncFc2B};
}

// Binds every tensor in the file's order; 4 after the core's message for the first missing or
// mismatching one, or "voxtral: ffn gate/up dtype mismatch at layer %d (%d vs %d)"; 1 without a
// context.
transcribe_status bind_weights(ggml_context* ctx, const VoxtralHParams& hp, VoxtralWeights* w);

}  // namespace transcribe::voxtral
