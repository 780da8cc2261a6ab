#pragma once
// The qwen3_asr family as the engine core sees it: its model and session records, the
// operations registered under "qwen3_asr", and the runs.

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
#include "engine/models/qwen3_asr/hparams.h"
#include "engine/models/qwen3_asr/prompt.h"
#include "engine/models/qwen3_asr/weights.h"
#include "engine/tokenizer/tokenizer.h"

namespace transcribe::qwen3_asr {

extern const transcribe_arch_ops kQwen3AsrOps;

struct QwenAsrModel : transcribe_model {
  const Tokenizer* tokenizer() const override { return &vocab; }

  Tokenizer vocab;
  Hparams hparams;
  Weights weights;
  CausalLmHparams dec_hp;
  std::optional<MelFrontend> mel;
  std::string chat_template;
  ChatIds chat;
  // Back ends first: members go in reverse order, so every buffer is released before the
  // back end it lives on.
  BackendSelection selection;
  ggml_context_ptr weights_ctx;
  ggml_backend_buffer_ptr weights_buffer;
  PackedWeights packed;
};

struct QwenAsrSession : transcribe_session {
  ~QwenAsrSession() override;

  CausalLmKvCache kv;
  CausalLmKvCache kv_batched;
  int32_t kv_batched_n = 0;
  int32_t kv_batched_ctx = 0;
  std::vector<float> mel_buf;  // mel-major
  std::vector<float> enc_out;  // output_dim floats per audio token
  bool enc_use_flash = false;
  bool dec_use_flash = true;
  // The last single run's decoder split, for benchmarks and the perf report (microseconds).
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
// Front ends in parallel and one batched encoder graph for n utterances: enc[b] holds t_enc[b]
// rows of output_dim floats, empty (t_enc 0) for an utterance without usable audio. The
// timings are added to *mel_us and *enc_us.
transcribe_status encode_all_batched(QwenAsrSession* session, const float* const* samples, const int32_t* counts,
                                     int32_t n, std::vector<std::vector<float>>& enc, std::vector<int32_t>& t_enc,
                                     int64_t* mel_us, int64_t* enc_us);
transcribe_status run_batch_serial(transcribe_session* session, const float* const* samples,
                                   const int32_t* n_samples, int32_t n_utterances,
                                   const transcribe_run_params* params);

}  // namespace transcribe::qwen3_asr
