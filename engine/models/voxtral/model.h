#pragma once
// The voxtral family as the engine core sees it: its model and session records, the operations
// registered under "voxtral", and the runs (transcription, translation and instructions about
// audio, one utterance or a batch).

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
#include "engine/models/voxtral/hparams.h"
#include "engine/models/voxtral/prompt.h"
#include "engine/models/voxtral/weights.h"
#include "engine/tokenizer/tokenizer.h"

namespace transcribe::voxtral {

extern const transcribe_arch_ops kVoxtralOps;

// Graph arenas (tensor metadata only) of the runs.
inline constexpr size_t kEncoderArenaBytes = size_t{32} << 20;
inline constexpr size_t kPrefillArenaBytes = size_t{64} << 20;
inline constexpr size_t kStepArenaBytes = size_t{16} << 20;
inline constexpr size_t kBatchStepArenaBytes = size_t{32} << 20;
// Output tokens every prompt must leave room for.
inline constexpr int32_t kGenerationReserve = 448;
// The positions of the cache a session starts with.
inline constexpr int32_t kSessionKvPositions = 4096;

struct VoxtralModel : transcribe_model {
  const Tokenizer* tokenizer() const override { return &vocab; }

  Tokenizer vocab;
  VoxtralHParams hparams;
  CausalLmHparams dec_hp;
  VoxtralSpecialTokens special;
  std::optional<MelFrontend> mel;
  // Back ends first: members go in reverse order, so every buffer is released before the back
  // end it lives on.
  BackendSelection selection;
  ggml_context_ptr weights_ctx;
  ggml_backend_buffer_ptr weights_buffer;
  PackedWeights packed;
  VoxtralWeights weights;
};

struct VoxtralSession : transcribe_session {
  ~VoxtralSession() override;

  CausalLmKvCache kv;
  CausalLmKvCache kv_batched;
  int32_t kv_batched_n = 0;    // sequences the batched cache was built for
  int32_t kv_batched_ctx = 0;  // and its capacity
  std::vector<float> mel_buf;    // the last utterance's spectrogram, mel bin by mel bin
  std::vector<float> audio_emb;  // hidden_size floats per audio token of the last utterance
  bool enc_use_flash = true;
  bool dec_use_flash = true;
  // The last single run's decoder split, for the benchmark (microseconds).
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
transcribe_status run_batch_serial(transcribe_session* session, const float* const* samples,
                                   const int32_t* n_samples, int32_t n_utterances,
                                   const transcribe_run_params* params);

// Why a batch takes the serial path, or null when it can run jointly: flash attention off,
// fewer than two utterances, dumping, an instruction, or an utterance whose prompt needs chunks
// (`*needs_chunks` gets its index).
const char* serial_batch_reason(const VoxtralSession* s, const transcribe_run_params* params,
                                const int32_t* n_samples, int32_t n, int32_t* needs_chunks);

// Lets a batch take the joint path while tensor dumping is on, so a test can compare the
// joint path's dumps (the batched prefill's logits and every step's) with a reference.
void set_joint_batch_dumps_for_testing(bool on);

}  // namespace transcribe::voxtral
