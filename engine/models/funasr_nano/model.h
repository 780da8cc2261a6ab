#pragma once
// The funasr_nano family as the engine core sees it: a Kaldi filter-bank front end, a SAN-M
// encoder, a Transformer adaptor into a Qwen-style causal decoder steered by a chat prompt with
// the caller's hot words; its model and session records, the operations registered under
// "funasr_nano", and the runs.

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
#include "engine/frontends/kaldi_fbank_frontend.h"
#include "engine/models/funasr_nano/hparams.h"
#include "engine/models/funasr_nano/weights.h"
#include "engine/tokenizer/tokenizer.h"

namespace transcribe::funasr_nano {

extern const transcribe_arch_ops kFunasrNanoOps;

// The ids of the chat pieces, in the order of names::kChatPieces.
struct ChatIds {
  int32_t im_start = -1;
  int32_t im_end = -1;
  int32_t newline = -1;
  int32_t system = -1;
  int32_t user = -1;
  int32_t assistant = -1;
};

struct FunAsrNanoModel : transcribe_model {
  const Tokenizer* tokenizer() const override { return &vocab; }

  Tokenizer vocab;
  Hparams hparams;
  Weights weights;
  CausalLmHparams dec_hp;
  std::optional<KaldiFbankFrontend> frontend;
  std::string chat_template;  // kept, not used: the prompt is the family's own
  ChatIds chat;
  // Back ends first: members go in reverse order, so every buffer is released before the back end
  // it lives on.
  BackendSelection selection;
  ggml_context_ptr weights_ctx;
  ggml_backend_buffer_ptr weights_buffer;
  PackedWeights packed;
};

struct FunAsrNanoSession : transcribe_session {
  ~FunAsrNanoSession() override;

  CausalLmKvCache kv_cache;
  CausalLmKvCache kv_cache_batched;
  int32_t batched_n_utterances = 0;  // what the batched cache was made for
  int32_t batched_n_ctx = 0;
  std::vector<float> features;     // [frames x d_input], the last utterance's stacked features
  std::vector<float> positions;    // [frames x d_input]
  std::vector<float> encoder_out;  // [frames x d_model]
  std::vector<float> adaptor_out;  // [frames x llm_dim]
  bool encoder_flash = true;       // the encoder always asks for flash attention
  bool decoder_flash = true;
  // The last single run's decoder split (microseconds and steps), for benchmarks.
  int64_t prefill_us = 0;
  int64_t steps_us = 0;
  int32_t steps = 0;
  int32_t prompt_tokens = 0;  // the prompt the last single run's prefill took
};

// The element type causal_lm::kv_init takes for the session's KV precision choice: 32-bit for 1,
// else 16-bit.
int32_t cache_type_for(int32_t kv_type);

// The decoder context a run may use: the session's n_ctx when it is inside the model's limit.
int32_t effective_context(const transcribe_session* s, const Hparams& hp);

void set_capabilities(transcribe_model* model);
transcribe_status load(transcribe_load_context* ctx, const transcribe_model_load_params* params,
                       transcribe_model** out);
transcribe_status session_init(const transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out);
transcribe_status run(transcribe_session* session, const float* samples, int32_t n_samples,
                      const transcribe_run_params* params);
transcribe_status run_batch(transcribe_session* session, const float* const* samples, const int32_t* n_samples,
                            int32_t n_utterances, const transcribe_run_params* params);
transcribe_status run_batch_serial(transcribe_session* session, const float* const* samples,
                                   const int32_t* n_samples, int32_t n_utterances,
                                   const transcribe_run_params* params);

// Lets a batch keep its lock-step path while dumping, so a test can compare every lane's decode
// steps with a reference (dumping otherwise runs a batch one utterance at a time).
void set_batched_dumps_for_testing(bool on);

}  // namespace transcribe::funasr_nano
