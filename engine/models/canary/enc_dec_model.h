#pragma once
// What the canary and cohere families share beyond the network: the model members both load, the
// session, and the run stages (features and encoder, cross cache, prompt pass, greedy decoding,
// the result, batches). Messages carry the family's label ("canary run: ...", "cohere run: ...").
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <ggml-cpp.h>

#include "engine/core/backend.h"
#include "engine/core/model.h"
#include "engine/decoding/enc_dec_cache.h"
#include "engine/frontends/mel_frontend.h"
#include "engine/models/canary/network.h"
#include "engine/tokenizer/tokenizer.h"

namespace transcribe::canary {

// The run texts whose wording differs between the families. Step names follow the family's label
// (a failure is logged as "<label><name> failed", a computation with its ggml status appended);
// the formats take the label as their first argument.
struct EncDecTexts {
  const char* encoder_context;
  const char* encoder_compute;
  const char* cross_context;
  const char* cross_allocate;
  const char* prompt_context;
  const char* prompt_allocate;
  const char* window_context;
  const char* encode_one_context;
  const char* batch_cross_context;
  const char* batch_cross_allocate;
  const char* cache_failed;        // label, n_ctx, T_enc, d_model, layers
  const char* batch_cache_failed;  // label, n_ctx, T_enc, d_model, layers, batch
  const char* truncated;           // label, tokens, n_ctx
  const char* cache_full;          // label, n_past; null: the truncation warning says it all
  const char* window_full;         // label, window, n_past; likewise
};
extern const EncDecTexts kCanaryTexts;
extern const EncDecTexts kCohereTexts;

struct EncDecModel : transcribe_model {
  const Tokenizer* tokenizer() const override { return &vocab; }

  const char* label = "canary";
  const EncDecTexts* texts = &kCanaryTexts;
  Tokenizer vocab;
  int32_t bos_id = -1;
  int32_t eos_id = -1;
  int32_t pos_emb_max_len = 0;  // longest encoder output; 0 = no limit
  // How a result is written: special tokens dropped from the text unless the run keeps them,
  // and the raw text with the prompt in front.
  bool filter_special = true;
  bool raw_text_with_prompt = true;
  // The back ends come first: members go in reverse order, so every buffer made on them is
  // released before they are.
  BackendSelection selection;
  ggml_context_ptr weights_ctx;  // the file's tensor descriptions
  ggml_backend_buffer_ptr weights_buffer;
  ggml_context_ptr bn_ctx;  // folded batch-norm scale and shift
  ggml_backend_buffer_ptr bn_buffer;
  EncDecNetwork net;  // handles into the contexts above
  std::optional<MelFrontend> mel;
};

// The cache and the host copies survive between runs; the scheduler and compute context are the
// base session's per-run objects.
struct EncDecSession : transcribe_session {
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

// A new session of `model` (whose table `ops` must be) with the caller's parameters and the
// flash-attention choices; 1 for a model of another family.
transcribe_status new_session(const transcribe_model* model, const transcribe_arch_ops* ops,
                              const transcribe_session_params* params, transcribe_session** out);

// The loads' shared tail: folds the encoder's batch norms.
transcribe_status finish_encoder_weights(EncDecModel* m);

// The decoder context of a session: its n_ctx when 0 < n_ctx < positions, else positions.
int32_t decoder_context(const EncDecSession& s, const EncDecModel& m);
// Tokens a run may generate: 12 per second of audio (at least 512), within the context's room.
int32_t generation_budget(const EncDecModel& m, int32_t t_enc, int32_t room);

// "<label> run: a W-token decoder prompt does not fit the N-token decoder context; ..."; 1.
transcribe_status prompt_does_not_fit(const EncDecModel& m, int32_t w, int32_t n_ctx, bool has_prefix);

// Features and encoder of one utterance into the session (its host copy of the output). The
// front end's status, 17 for audio longer than the encoder takes, or a graph status.
transcribe_status encode_utterance(EncDecSession* s, const EncDecModel* m, const float* samples, int32_t n_samples);

// The rest of a single run once the prompt is known: cross cache, prompt pass, greedy decoding
// and the result. 0, 18 (budget or context), 19 (repetition) or a failure status.
transcribe_status decode_utterance(EncDecSession* s, const EncDecModel* m, const transcribe_run_params* params,
                                   const std::vector<int32_t>& prompt);

// Runs each utterance as a single run through `run_one`.
transcribe_status run_batch_serial(transcribe_session* session, const float* const* samples,
                                   const int32_t* n_samples, int32_t n_utterances,
                                   const transcribe_run_params* params);
// Whether a batch takes the batched path (accelerators, flash decoder, no dumps, more than one).
bool takes_batched_path(const EncDecSession* s, const EncDecModel* m, int32_t n);
// The batched path with one prompt for every utterance.
transcribe_status run_batch_with_prompt(EncDecSession* s, const EncDecModel* m, const float* const* samples,
                                        const int32_t* n_samples, int32_t n, const transcribe_run_params* params,
                                        const std::vector<int32_t>& prompt);

// Whether runs take the fixed-window step graph and the batched path: on accelerators, or when a
// test asks for them on the CPU (they give the same tokens as the rebuilt per-token graphs).
bool use_step_graphs(const EncDecModel& m);

namespace internal {
void set_step_graphs_for_testing(bool on);
}  // namespace internal

}  // namespace transcribe::canary
