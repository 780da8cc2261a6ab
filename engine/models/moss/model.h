#pragma once
// The moss family as the engine core sees it: a window encoder over 30-second chunks of log-mel,
// an adaptor that merges encoder frames into audio embeddings, and a causal language model whose
// prompt (assembled from token arrays in the file) holds one placeholder per embedding and whose
// text carries speaker and time tags. Its model and session records, the operations registered
// under "moss", and the runs.

#include <cstdint>
#include <optional>
#include <vector>

#include <ggml-backend.h>
#include <ggml-cpp.h>

#include "engine/core/arch_ops.h"
#include "engine/core/backend.h"
#include "engine/core/model.h"
#include "engine/decoding/causal_lm.h"
#include "engine/frontends/mel_frontend.h"
#include "engine/models/moss/hparams.h"
#include "engine/models/moss/weights.h"
#include "engine/tokenizer/tokenizer.h"

namespace transcribe::moss {

extern const transcribe_arch_ops kMossOps;

// Output tokens every prompt must leave room for, and the positions a session's cache starts
// with.
inline constexpr int32_t kGenerationReserve = 256;
inline constexpr int32_t kSessionKvPositions = 2048;

struct MossModel : transcribe_model {
  const Tokenizer* tokenizer() const override { return &vocab; }

  Tokenizer vocab;
  Hparams hparams;
  CausalLmHparams dec_hp;
  std::optional<MelFrontend> mel;
  // Back ends first: members go in reverse order, so every buffer is released before the back
  // end it lives on.
  BackendSelection selection;
  ggml_context_ptr weights_ctx;
  ggml_backend_buffer_ptr weights_buffer;
  PackedWeights packed;
  Weights weights;
};

struct MossSession : transcribe_session {
  ~MossSession() override;

  CausalLmKvCache kv;
  CausalLmKvCache kv_batched;
  int32_t kv_batched_n = 0;         // streams the batched cache was built for
  int32_t kv_batched_capacity = 0;  // and its positions
  std::vector<float> features;      // the last chunk's log-mel, mel bin by mel bin
  std::vector<float> audio_emb;     // hidden floats per audio token of the last utterance
  bool encoder_use_flash = true;
  bool decoder_use_flash = true;
  // The last single run's decoder split, for the benchmark (microseconds).
  int64_t prefill_us = 0;
  int64_t steps_us = 0;
  int32_t steps = 0;
};

// Element type of the session's caches for its KV precision choice (causal_lm::kv_init's
// numbering): 32-bit for 1, else 16-bit.
int32_t cache_type_for(int32_t kv_type);

// The decoder context a run may use: the session's limit when it is above 0 and below the model's.
int32_t context_for(const transcribe_session* s, const Hparams& hp);

// Output tokens of a prompt of t_prompt rows holding t_enc audio tokens: twice the audio tokens
// (at least 128) and 128 more, within an n_ctx context (never below 0).
int32_t max_new_tokens(int32_t t_enc, int32_t t_prompt, int32_t n_ctx);

// True when the hot-word tail can be built from the default tail's pieces: a non-empty
// instruction that encodes, and instruction head + its tokens + instruction tail equal to the
// suffix tokens.
bool supports_vocabulary(const MossModel& m);

void set_capabilities(transcribe_model* model);
transcribe_status load(transcribe_load_context* ctx, const transcribe_model_load_params* params,
                       transcribe_model** out);
transcribe_status session_init(const transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out);
transcribe_status run(transcribe_session* session, const float* samples, int32_t n_samples,
                      const transcribe_run_params* params);
transcribe_status run_batch(transcribe_session* session, const float* const* samples, const int32_t* n_samples,
                            int32_t n_utterances, const transcribe_run_params* params);
transcribe_status run_batch_serial(transcribe_session* session, const float* const* samples, const int32_t* n_samples,
                                   int32_t n_utterances, const transcribe_run_params* params);

// Lets a batch keep its lock-step path while dumping, so a test can compare every lane's decode
// steps with a reference (dumping otherwise runs a batch one utterance at a time).
void set_batched_dumps_for_testing(bool on);

}  // namespace transcribe::moss
