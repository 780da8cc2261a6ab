#pragma once
// The granite_nar family as the engine core sees it: its model and session records and the
// operations registered under "granite_speech_nar" (offline runs only: no batch slot, no run
// check, no streams; the run ignores its parameters).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <ggml-cpp.h>

#include "engine/core/arch_ops.h"
#include "engine/core/backend.h"
#include "engine/core/model.h"
#include "engine/frontends/mel_frontend.h"
#include "engine/models/granite_nar/hparams.h"
#include "engine/models/granite_nar/weights.h"
#include "engine/tokenizer/tokenizer.h"

namespace transcribe::granite_nar {

extern const transcribe_arch_ops kGraniteNarOps;

struct GraniteNarModel : transcribe_model {
  const Tokenizer* tokenizer() const override { return &vocab; }

  Tokenizer vocab;
  GraniteNarHParams hparams;
  GraniteNarWeights weights;
  // Back ends before the buffers: members go in reverse order, so every buffer is released
  // before the back end it lives on.
  BackendSelection selection;
  ggml_context_ptr weights_ctx;
  ggml_backend_buffer_ptr weights_buffer;
  ggml_context_ptr fusion_ctx;
  ggml_backend_buffer_ptr fusion_buffer;
  std::optional<MelFrontend> mel;
};

struct GraniteNarSession : transcribe_session {
  std::vector<float> stacked;     // stacked features, frame major
  std::vector<float> cat_out;     // [T, H · captures]
  std::vector<float> ctc_logits;  // [T, C]
  std::vector<float> bpe_logits;  // [T, Cb]
  std::vector<float> audio;       // [n_audio, D]
  std::vector<int32_t> draft;     // the last run's draft tokens
  int32_t n_frames = 0;
  int32_t n_audio = 0;
};

void set_capabilities(transcribe_model* model);
transcribe_status load(transcribe_load_context* ctx, const transcribe_model_load_params* params,
                       transcribe_model** out);
transcribe_status session_init(const transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out);
transcribe_status run(transcribe_session* session, const float* samples, int32_t n_samples,
                      const transcribe_run_params* params);

}  // namespace transcribe::granite_nar
