#pragma once
// The sensevoice family as the engine core sees it: its model and session records and the
// operations registered under "sensevoice" (offline runs and batches; no streams).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <ggml-cpp.h>

#include "engine/core/arch_ops.h"
#include "engine/core/backend.h"
#include "engine/core/model.h"
#include "engine/frontends/kaldi_fbank_frontend.h"
#include "engine/models/sensevoice/hparams.h"
#include "engine/models/sensevoice/weights.h"
#include "engine/tokenizer/tokenizer.h"

namespace transcribe::sensevoice {

extern const transcribe_arch_ops kSenseVoiceOps;

// The file's stated window: longer audio still runs, after a warning.
inline constexpr int64_t kSenseVoiceMaxAudioMs = 30000;
// Feature-mask bit of inverse text normalisation control.
inline constexpr int kFeatureItn = 5;

struct SenseVoiceModel : transcribe_model {
  const Tokenizer* tokenizer() const override { return &vocab; }

  Tokenizer vocab;
  SenseVoiceHParams hparams;
  SenseVoiceWeights weights;
  BackendSelection selection;
  ggml_context_ptr weights_ctx;
  ggml_backend_buffer_ptr weights_buffer;
  std::optional<KaldiFbankFrontend> frontend;
};

struct SenseVoiceSession : transcribe_session {
  std::vector<float> features;   // frames x d_input
  std::vector<float> positions;  // (frames + 4) x d_input
  std::vector<float> log_probs;  // (frames + 4) x vocab
  std::vector<int32_t> kept;
};

transcribe_status load(transcribe_load_context* ctx, const transcribe_model_load_params* params,
                       transcribe_model** out);
transcribe_status session_init(const transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out);
transcribe_status run(transcribe_session* session, const float* samples, int32_t n_samples,
                      const transcribe_run_params* params);
transcribe_status run_batch(transcribe_session* session, const float* const* samples, const int32_t* n_samples,
                            int32_t n_utterances, const transcribe_run_params* params);

// The prefix row for a run language: exact codes only, anything else is automatic.
int32_t language_prefix_id(const SenseVoiceHParams& hp, const char* language);

// Greedy CTC (blank 0) over `frames` rows of `vocab` log-probabilities, then the session result:
// tags among the tokens, the text without control tokens unless they are kept, the raw text
// with them, the language detected from the first tag for an automatic run, and one segment.
transcribe_status decode(SenseVoiceSession* s, const SenseVoiceModel* m, const transcribe_run_params* params,
                         const float* log_probs, int32_t frames, int32_t vocab, int64_t n_samples);

}  // namespace transcribe::sensevoice
