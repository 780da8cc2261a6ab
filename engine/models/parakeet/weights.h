#pragma once
// Non-owning handles to a parakeet model's weight tensors, bound by name (names.h) with shape and
// type checks straight into the records the shared blocks read. Handles of parts the file's head
// or options do not use stay null.

#include <vector>

#include <ggml-cpp.h>
#include <ggml.h>

#include "engine/blocks/conformer.h"
#include "engine/blocks/subsampling.h"
#include "engine/core/backend.h"
#include "engine/core/weights.h"
#include "engine/include/transcribe.h"
#include "engine/models/parakeet/encoder_weights.h"
#include "engine/models/parakeet/hparams.h"

namespace transcribe::parakeet {

struct LstmLayerWeights {
  ggml_tensor* wx = nullptr;    // [H, 4H], gates i, f, g, o
  ggml_tensor* wh = nullptr;    // [H, 4H]
  ggml_tensor* bias = nullptr;  // [4H]
};

struct SpeakerKernelWeights {
  int32_t layer = 0;
  ggml_tensor *w0 = nullptr, *b0 = nullptr, *w3 = nullptr, *b3 = nullptr;
  bool has_bg = false;
  ggml_tensor *bg_w0 = nullptr, *bg_b0 = nullptr, *bg_w3 = nullptr, *bg_b3 = nullptr;
};

struct ParakeetWeights {
  SubsamplingWeights pre_encode;  // the 8x subsampling, as the shared block reads it
  std::vector<ParakeetLayerWeights> layers;
  ggml_tensor* pred_embed = nullptr;  // [H, V]
  std::vector<LstmLayerWeights> lstm;
  ggml_tensor *joint_enc_w = nullptr, *joint_enc_b = nullptr;
  ggml_tensor *joint_pred_w = nullptr, *joint_pred_b = nullptr;
  ggml_tensor *joint_out_w = nullptr, *joint_out_b = nullptr;
  ggml_tensor *ctc_w = nullptr, *ctc_b = nullptr;  // [1, d, N]
  ggml_tensor *prompt_w0 = nullptr, *prompt_b0 = nullptr, *prompt_w2 = nullptr, *prompt_b2 = nullptr;
  std::vector<SpeakerKernelWeights> spk_kernels;
};

// Binds every tensor of `ctx` the hyper-parameters call for. 1 for a null context; 4 for a
// missing or mismatched tensor (after one error line naming it); 0 on success. Writes
// ctc_n_classes.
transcribe_status bind_weights(ggml_context* ctx, ParakeetHParams* hp, ParakeetWeights* w);

}  // namespace transcribe::parakeet
