#pragma once
// The sensevoice encoder graph: four prefix rows (language, event and emotion, text
// normalisation) before the features, a first SAN-M layer, the main and second stacks, and the
// CTC log-softmax. It only adds nodes to the caller's context.

#include <cstdint>

#include <ggml.h>

#include "engine/models/sensevoice/hparams.h"
#include "engine/models/sensevoice/weights.h"

namespace transcribe::sensevoice {

// Prefix frames before the features: language, event, emotion, text normalisation.
inline constexpr int32_t kPrefixFrames = 4;

struct SenseVoiceEncoderGraph {
  ggml_tensor* features = nullptr;        // [d_input, T, B]
  ggml_tensor* lid_idx = nullptr;         // I32 [1]
  ggml_tensor* event_emo_idx = nullptr;   // I32 [2]
  ggml_tensor* textnorm_idx = nullptr;    // I32 [1]
  ggml_tensor* pe = nullptr;              // "pe.in" [d_input, T+4]
  ggml_tensor* attn_pad_mask = nullptr;   // additive [T+4, 1, 1, B]
  ggml_tensor* conv_pad_mask = nullptr;   // [1, T+4, B]
  ggml_tensor* log_probs = nullptr;       // "ctc.log_probs" [vocab, T+4, B]
  ggml_cgraph* graph = nullptr;

  bool ok() const { return features != nullptr && pe != nullptr && log_probs != nullptr && graph != nullptr; }
};

// On failure one error line is logged and the record is not ok().
SenseVoiceEncoderGraph build_encoder_graph(ggml_context* ctx, const SenseVoiceWeights& w, const SenseVoiceHParams& hp,
                                           int32_t n_frames, int32_t batch, bool use_masks);

}  // namespace transcribe::sensevoice
