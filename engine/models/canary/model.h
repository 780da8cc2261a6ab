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
#include "engine/models/canary/hparams.h"
#include "engine/models/canary/network.h"
#include "engine/tokenizer/tokenizer.h"

namespace transcribe::canary {

extern const transcribe_arch_ops kCanaryOps;

struct CanaryModel : transcribe_model {
  const Tokenizer* tokenizer() const override { return &vocab; }

  Tokenizer vocab;
  CanaryHparams hparams;
  int32_t bos_id = -1;
  int32_t eos_id = -1;  // the tokenizer's, else the file's endoftext id
  // The back ends come first: members go in reverse order, so every buffer made on them is
  // released before they are.
  BackendSelection selection;
  ggml_context_ptr weights_ctx;  // the file's tensor descriptions
  ggml_backend_buffer_ptr weights_buffer;
  ggml_context_ptr bn_ctx;  // folded batch-norm scale and shift
  ggml_backend_buffer_ptr bn_buffer;
  ggml_context_ptr pw_ctx;  // F32 copies of F16 pointwise weights
  ggml_backend_buffer_ptr pw_buffer;
  EncDecNetwork net;  // handles into the contexts above
  std::optional<MelFrontend> mel;
};

// The cache and the host copies survive between runs; the scheduler and compute context are the
// base session's per-run objects.
struct CanarySession : transcribe_session {
  // The encoder output lived in the per-run context the core has just freed.
  void after_run() override { encoder_out = nullptr; }

  int32_t n_ctx = 0;  // the caller's decoder context; 0 = the model's
  ggml_tensor* encoder_out = nullptr;
  EncDecKvCache kv;
  std::vector<float> features;   // num_mels rows of frames
  std::vector<float> pos_table;  // (2T' - 1) x d_enc
  std::vector<float> enc_out;    // T_enc x d_dec
  bool enc_flash = true;
  bool dec_flash = true;
};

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
transcribe_status run_batch_serial(transcribe_session* session, const float* const* samples,
                                   const int32_t* n_samples, int32_t n_utterances,
                                   const transcribe_run_params* params);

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

// The decoder context of a session: its n_ctx when 0 < n_ctx < max_position, else max_position.
int32_t decoder_context(const CanarySession& s, const CanaryModel& m);
// Tokens a run may generate: 12 per second of audio (at least 512), within the context's room.
int32_t generation_budget(const CanaryModel& m, int32_t t_enc, int32_t room);

// Whether runs take the fixed-window step graph and the batched path: on accelerators, or when a
// test asks for them on the CPU (they give the same tokens as the rebuilt per-token graphs).
bool use_step_graphs(const CanaryModel& m);

namespace internal {
void set_step_graphs_for_testing(bool on);
}  // namespace internal

}  // namespace transcribe::canary
