#pragma once
// The cohere family as the engine core sees it: canary's network and run stages over its own
// file layout, a fixed ten-piece prompt, and the operations registered under "cohere_asr".
#include <cstdint>
#include <string>
#include <vector>

#include "engine/core/arch_ops.h"
#include "engine/models/canary/enc_dec_model.h"
#include "engine/models/cohere/hparams.h"

namespace transcribe::cohere {

extern const transcribe_arch_ops kCohereOps;

struct CohereModel : canary::EncDecModel {
  CohereHparams hparams;
};

using CohereSession = canary::EncDecSession;

// The prompt's pieces: word boundary, context, transcript, emotion, the language twice,
// punctuation, no normalisation, no timestamps, no diarisation.
inline constexpr int32_t kPromptLength = 10;

void set_capabilities(transcribe_model* model);
transcribe_status load(transcribe_load_context* ctx, const transcribe_model_load_params* params,
                       transcribe_model** out);
transcribe_status session_init(const transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out);
transcribe_status run(transcribe_session* session, const float* samples, int32_t n_samples,
                      const transcribe_run_params* params);
transcribe_status run_batch(transcribe_session* session, const float* const* samples, const int32_t* n_samples,
                            int32_t n_utterances, const transcribe_run_params* params);

// Binds the file's tensors into the model's network. 4 after one error line.
transcribe_status bind_weights(ggml_context* ctx, const CohereHparams& hp, canary::EncDecNetwork* net);

// Adds every encoder block's query bias to its two position biases and drops it from the
// attention (the scores are unchanged); returns the number of blocks changed.
size_t fuse_q_bias(CohereModel* m);

// The prompt ids for the run's language ("en" without one): 0, or 1 after one error line for a
// piece the vocabulary lacks or an id past the token embedding.
transcribe_status build_prompt(const CohereModel& m, const char* language, std::vector<int32_t>* out);

}  // namespace transcribe::cohere
