#pragma once
// The canary family as the engine core sees it: its model and session records and the operations
// registered under "canary".
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <ggml-cpp.h>

#include "engine/core/arch_ops.h"
#include "engine/core/backend.h"
#include "engine/core/model.h"
#include "engine/decoding/enc_dec_cache.h"
#include "engine/frontends/mel_frontend.h"
#include "engine/models/canary/enc_dec_model.h"
#include "engine/models/canary/hparams.h"
#include "engine/models/canary/network.h"
#include "engine/tokenizer/tokenizer.h"

namespace transcribe::canary {

extern const transcribe_arch_ops kCanaryOps;

struct CanaryModel : EncDecModel {
  CanaryHparams hparams;
};

// A canary session is the shared encoder-decoder session.
using CanarySession = EncDecSession;

void set_capabilities(transcribe_model* model);

transcribe_status load(transcribe_load_context* ctx, const transcribe_model_load_params* params,
                       transcribe_model** out);
transcribe_status session_init(const transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out);
transcribe_status validate_run(transcribe_session* session, const transcribe_run_params* params);
transcribe_status run(transcribe_session* session, const float* samples, int32_t n_samples,
                      const transcribe_run_params* params);
transcribe_status run_batch(transcribe_session* session, const float* const* samples, const int32_t* n_samples,
                            int32_t n_utterances, const transcribe_run_params* params);

// What a run asks of the decoder, from the run parameters.
struct RunRequest {
  std::string source;  // "en" when none is given
  std::string target;
  bool translate = false;
  bool punctuation = true;
};
RunRequest run_request(const transcribe_run_params* params);

// The prompts of the two formats; empty when an id or piece they need is missing.
std::vector<int32_t> build_prompt_canary(const CanaryHparams& hp, int32_t source_id, int32_t target_id,
                                         bool translate, bool punctuation);
std::vector<int32_t> build_prompt_canary2(const CanaryModel& m, int32_t source_id, int32_t target_id,
                                          bool punctuation, const std::vector<int32_t>& prefix);
// The transcript prefix as token ids of the target language's vocabulary: 0, 1 for a control
// token in it, 10 when no sub-vocabulary serves the language.
transcribe_status encode_prefix(const CanaryModel& m, const char* prefix, const std::string& target,
                                std::vector<int32_t>* out);

}  // namespace transcribe::canary
