#pragma once
// The sensevoice weight handles, bound by name and shape into the shared SAN-M layer records.

#include <vector>

#include <ggml.h>

#include "engine/blocks/sanm.h"
#include "engine/include/transcribe.h"
#include "engine/models/sensevoice/hparams.h"

namespace transcribe::sensevoice {

struct SenseVoiceWeights {
  ggml_tensor *cmvn_shift = nullptr, *cmvn_scale = nullptr;
  ggml_tensor* embed = nullptr;  // [d_input, 16]
  SanmEncoderWeights encoder;
  ggml_tensor *ctc_w = nullptr, *ctc_b = nullptr;
};

// 1 without a context; 4 when the vocabulary is not known yet or after the first failed lookup.
transcribe_status build_sensevoice_weights(ggml_context* ctx, const SenseVoiceHParams& hp, SenseVoiceWeights* w);

}  // namespace transcribe::sensevoice
