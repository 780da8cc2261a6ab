#pragma once
// The canary_qwen family as the engine core sees it: its model and session records, the
// operations registered under "canary_qwen", and the runs.

#include <cstdint>
#include <optional>
#include <vector>

#include <ggml-cpp.h>

#include "engine/core/arch_ops.h"
#include "engine/core/backend.h"
#include "engine/core/model.h"
#include "engine/decoding/causal_lm.h"
#include "engine/frontends/mel_frontend.h"
#include "engine/models/canary_qwen/hparams.h"
#include "engine/models/canary_qwen/prompt.h"
#include "engine/models/canary_qwen/weights.h"
#include "engine/tokenizer/tokenizer.h"

namespace transcribe::canary_qwen {

extern const transcribe_arch_ops kCanaryQwenOps;

struct CanaryQwenModel : transcribe_model {
  const Tokenizer* tokenizer() const override { return &vocab; }

  Tokenizer vocab;
  Hparams hparams;
  std::optional<MelFrontend> mel;  // present after a successful load
  std::vector<int32_t> prefix_tokens;
  std::vector<int32_t> suffix_tokens;
  ChatPieceIds chat;
  // The back ends come first: members go in reverse order, so every buffer made on them is
  // released before they are.
  BackendSelection selection;
  ggml_context_ptr weights_ctx;  // the file's tensor descriptions
  ggml_backend_buffer_ptr weights_buffer;
  PreparedWeights prepared;  // folded norms, F32 copies, packed gate/up
  Weights weights;           // handles into the contexts above
};

struct CanaryQwenSession : transcribe_session {
  ~CanaryQwenSession() override;

  CausalLmKvCache kv;
  CausalLmKvCache kv_batched;
  int32_t kv_batched_n = 0;    // the batch size it was made for
  int32_t kv_batched_ctx = 0;  // its capacity in positions
  std::vector<float> mel_buf;    // 128 rows of the frame count
  std::vector<float> pos_table;  // (2T' - 1) x d_model
  std::vector<float> enc_out;    // output_dim floats per encoder frame
  bool encoder_flash = false;
  bool decoder_flash = true;
  // The last single run's prompt and decoder split, for tests, benchmarks and the perf report.
  int32_t t_prompt = 0;
  int64_t prefill_us = 0;
  int64_t steps_us = 0;
  int32_t steps = 0;
};

// Element type of the session's caches for its KV precision choice (causal_lm::kv_init's
// numbering): 32-bit for 1, else 16-bit.
int32_t cache_type_for(int32_t kv_type);

void set_capabilities(transcribe_model* model);
transcribe_status load(transcribe_load_context* ctx, const transcribe_model_load_params* params,
                       transcribe_model** out);
transcribe_status session_init(const transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out);
transcribe_status run(transcribe_session* session, const float* samples, int32_t n_samples,
                      const transcribe_run_params* params);
transcribe_status run_batch(transcribe_session* session, const float* const* samples, const int32_t* n_samples,
                            int32_t n_utterances, const transcribe_run_params* params);

// Test hook: batches take the lock-step path even while tensor dumps are on (they otherwise run
// one utterance after another), so a test can compare the lanes' dumped logits.
void set_batch_while_dumping_for_testing(bool on);

// Frees the session's per-run tensor context and makes a metadata-only one of `mib` MiB: 0, or 7.
transcribe_status reset_compute_context(CanaryQwenSession* session, size_t mib);

// The usable decoder context of a session: its n_ctx when that is above 0 and below the model's
// limit, else the limit.
int32_t effective_context(const CanaryQwenSession* session, const Hparams& hp);

}  // namespace transcribe::canary_qwen
