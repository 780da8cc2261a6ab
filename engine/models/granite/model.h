#pragma once
// The granite family as the engine core sees it: its model and session records, the operations
// registered under "granite_speech" (offline runs, batches and the run check; no streams) and
// the load steps granite_nar shares (batch-norm folding, the front end).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <ggml-backend.h>
#include <ggml-cpp.h>

#include "engine/core/arch_ops.h"
#include "engine/core/backend.h"
#include "engine/core/model.h"
#include "engine/decoding/causal_lm.h"
#include "engine/frontends/mel_frontend.h"
#include "engine/models/granite/hparams.h"
#include "engine/models/granite/weights.h"
#include "engine/tokenizer/tokenizer.h"

namespace transcribe::granite {

extern const transcribe_arch_ops kGraniteOps;

struct GraniteSpecialTokens {
  int32_t audio = -1;
  int32_t end_of_text = -1;
  int32_t pad = -1;
  int32_t start_of_role = -1;  // -1: the prompt takes its plain form
  int32_t end_of_role = -1;
};

struct GraniteModel : transcribe_model {
  const Tokenizer* tokenizer() const override { return &vocab; }

  Tokenizer vocab;
  GraniteHParams hparams;
  GraniteWeights weights;
  // Back ends before the buffers: members go in reverse order, so every buffer is released
  // before the back end it lives on.
  BackendSelection selection;
  ggml_context_ptr weights_ctx;
  ggml_backend_buffer_ptr weights_buffer;
  ggml_context_ptr fusion_ctx;
  ggml_backend_buffer_ptr fusion_buffer;
  PackedWeights packed;
  std::optional<MelFrontend> mel;
  std::string chat_template;
  GraniteSpecialTokens special;
};

struct GraniteSession : transcribe_session {
  ~GraniteSession() override;

  std::vector<float> stacked;   // the last run's stacked features, frame major
  int32_t n_frames = 0;
  std::vector<float> enc_out;   // [T, Pe] of the last run, frame major
  std::vector<float> audio;     // [n_audio, D] audio embeddings of the last run
  int32_t n_audio = 0;
  bool dec_flash = true;
  CausalLmKvCache kv;
  CausalLmKvCache kv_batched;
  int32_t kv_batched_n = 0;
  int32_t kv_batched_ctx = 0;
  // The last single run's decoder split (microseconds), for the benchmark and the perf report.
  int64_t prefill_us = 0;
  int64_t steps_us = 0;
  int32_t steps = 0;
};

// Element type of the session's caches for its KV precision choice (causal_lm::kv_init's
// numbering): 32-bit for 1, else 16-bit.
int32_t cache_type_for(int32_t kv_type);

// The decoder context a session runs with: its n_ctx when below the model's, else the model's.
int32_t context_limit(const transcribe_session* s, int32_t max_positions);

void set_capabilities(transcribe_model* model);

// Folds every encoder block's batch norm into its scale and shift on the CPU back end (the
// last of `selection`); `label` names the messages.
transcribe_status fuse_batchnorm(std::vector<EncoderBlockWeights>& blocks, int64_t channels,
                                 const BackendSelection& selection, const char* label, ggml_context_ptr* ctx,
                                 ggml_backend_buffer_ptr* buffer);

// The log-mel front end of the family's settings with the file's optional filterbank and window.
transcribe_status build_frontend(const transcribe_load_context* ctx, const FrontendSettings& fe, const char* label,
                                 std::optional<MelFrontend>* out);

transcribe_status load(transcribe_load_context* ctx, const transcribe_model_load_params* params,
                       transcribe_model** out);
transcribe_status session_init(const transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out);
transcribe_status run(transcribe_session* session, const float* samples, int32_t n_samples,
                      const transcribe_run_params* params);
transcribe_status run_batch(transcribe_session* session, const float* const* samples, const int32_t* n_samples,
                            int32_t n_utterances, const transcribe_run_params* params);
// Test hook: the batched path runs while dumping is on too, so a test can compare the lanes'
// decode steps with a reference (a run otherwise falls back to one utterance after another).
void set_batch_while_dumping_for_testing(bool on);
transcribe_status run_batch_serial(transcribe_session* session, const float* const* samples,
                                   const int32_t* n_samples, int32_t n_utterances,
                                   const transcribe_run_params* params);

}  // namespace transcribe::granite
