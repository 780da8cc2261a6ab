#pragma once
// The granite5_ctc family as the engine core sees it: its model and session records and the
// operations registered under "granite_speech5_ctc" (offline runs and batches; no streams).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <ggml-cpp.h>

#include "engine/core/arch_ops.h"
#include "engine/core/backend.h"
#include "engine/core/model.h"
#include "engine/frontends/mel_frontend.h"
#include "engine/models/granite5_ctc/hparams.h"
#include "engine/models/granite5_ctc/weights.h"
#include "engine/tokenizer/tokenizer.h"

namespace transcribe::granite5_ctc {

extern const transcribe_arch_ops kGranite5CtcOps;

struct Granite5CtcModel : transcribe_model {
  const Tokenizer* tokenizer() const override { return &vocab; }

  Tokenizer vocab;
  Granite5CtcHParams hparams;
  Granite5CtcWeights weights;
  ggml_context_ptr weights_ctx;
  BackendSelection selection;
  ggml_backend_buffer_ptr weights_buffer;
  ggml_context_ptr fusion_ctx;
  ggml_backend_buffer_ptr fusion_buffer;
  std::optional<MelFrontend> frontend;
};

struct Granite5CtcSession : transcribe_session {
  std::vector<float> features;  // frames x input_dim per utterance, utterances back to back
  std::vector<float> logits;    // frames x output_dim per utterance
};

struct CtcEmission {
  int32_t id = 0;
  float p = 0.0f;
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

// Greedy CTC over `frames` rows of `V` logits: the first maximum of each frame, repeats merged,
// blanks dropped, each emission with its softmax probability and frame.
std::vector<CtcEmission> ctc_greedy_decode(const float* logits, int32_t frames, int32_t V, int32_t blank_id);

// The session result of the emissions: one token each, the text with its whitespace runs
// collapsed and trimmed, the raw text as decoded, and one segment over the clip.
void emit_result(Granite5CtcSession* s, const Granite5CtcModel& m, const std::vector<CtcEmission>& emissions,
                 int64_t audio_ms);

}  // namespace transcribe::granite5_ctc
