#pragma once
// The medasr family as the engine core sees it: its model and session records and the operations
// registered under "medasr" (offline runs and batches; no streams).

#include <cstdint>
#include <optional>
#include <vector>

#include <ggml-cpp.h>

#include "engine/core/arch_ops.h"
#include "engine/core/backend.h"
#include "engine/core/model.h"
#include "engine/frontends/mel_frontend.h"
#include "engine/models/medasr/hparams.h"
#include "engine/models/medasr/weights.h"
#include "engine/tokenizer/tokenizer.h"

namespace transcribe::medasr {

extern const transcribe_arch_ops kMedAsrOps;

// Token times: every encoder frame stands for 40 ms.
inline constexpr int64_t kMedAsrFrameMs = 40;

struct MedAsrModel : transcribe_model {
  const Tokenizer* tokenizer() const override { return &vocab; }

  Tokenizer vocab;
  MedAsrHParams hparams;
  MedAsrWeights weights;
  ggml_context_ptr weights_ctx;
  BackendSelection selection;
  ggml_backend_buffer_ptr weights_buffer;
  ggml_context_ptr bn_ctx;  // the folded batch norms
  ggml_backend_buffer_ptr bn_buffer;
  std::optional<MelFrontend> frontend;
};

struct MedAsrSession : transcribe_session {
  std::vector<float> features;  // frames x num_mels per utterance, utterances back to back
  std::vector<float> logits;    // frames x vocab per utterance
};

struct MedAsrEmission {
  int32_t id = 0;
  int32_t frame = 0;
};

transcribe_status load(transcribe_load_context* ctx, const transcribe_model_load_params* params,
                       transcribe_model** out);
transcribe_status session_init(const transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out);
transcribe_status run(transcribe_session* session, const float* samples, int32_t n_samples,
                      const transcribe_run_params* params);
transcribe_status run_batch(transcribe_session* session, const float* const* samples, const int32_t* n_samples,
                            int32_t n_utterances, const transcribe_run_params* params);

// Greedy CTC: the first maximum of each frame; a blank ends a repeat, ids 1 to 3 are never
// emitted.
std::vector<MedAsrEmission> ctc_greedy_decode(const float* logits, int32_t frames, int32_t V, int32_t blank_id);

// The session result: tokens with 40 ms frame times, the text without one leading space.
void emit_result(MedAsrSession* s, const MedAsrModel& m, const std::vector<MedAsrEmission>& emissions);

}  // namespace transcribe::medasr
