#pragma once
// The voxtral_realtime family as the engine core sees it: its model and session records, the
// operations registered under "voxtral_realtime", the offline and batch runs and the stream.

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
#include "engine/models/voxtral_realtime/hparams.h"
#include "engine/models/voxtral_realtime/weights.h"
#include "engine/tokenizer/tokenizer.h"

namespace transcribe::voxtral_realtime {

extern const transcribe_arch_ops kVoxtralRealtimeOps;

// Silent audio tokens in front of every utterance and stream.
inline constexpr int32_t kLeftPadTokens = 32;
// The delay of the offline and batch runs.
inline constexpr int32_t kOfflineDelay = 30;
// Slots of a stream's encoder cache at least (see encoder_cache_slots).
inline constexpr int32_t kEncoderCacheSlots = 1536;
// Stem frames the streaming encoder takes per graph.
inline constexpr int32_t kEncoderPieceFrames = 512;
// Encoder frames up to which an offline run encodes in one graph; its [T_enc, T_enc] mask grows
// with the square of the clip, so longer clips go through the streaming graphs, piece by piece.
inline constexpr int32_t kOfflineEncoderMaxFrames = 4096;
// The draft of a speculative step that nothing earlier suggests.
inline constexpr int32_t kDefaultDraftToken = 32;

struct Model : transcribe_model {
  const Tokenizer* tokenizer() const override { return &vocab; }

  Tokenizer vocab;
  Hparams hparams;
  Weights weights;
  CausalLmHparams dec_hp;
  std::optional<MelFrontend> mel;
  int32_t bos_id = -1;
  int32_t streaming_pad_id = 32;
  int32_t eos_id = -1;
  int32_t left_pad_tokens = kLeftPadTokens;
  // Back ends first: members go in reverse order, so every buffer is released before the back end
  // it lives on.
  BackendSelection selection;
  ggml_context_ptr weights_ctx;
  ggml_backend_buffer_ptr weights_buffer;
  PackedWeights packed;
};

// The streaming stem's and encoder's carried state: what the next piece of mel frames needs of
// the ones before it. A stream keeps it from feed to feed; an offline run of a long clip uses it
// for one encode.
struct EncoderState {
  CausalLmKvCache cache;          // F32, encoder_cache_slots() slots of H·hd per layer
  int32_t write_slot = 0;         // the next slot written
  int32_t slot_base = 0;          // absolute encoder frame of slot 0
  int32_t frames_total = 0;       // absolute encoder frames produced
  std::vector<float> conv0_cache;  // 2 × M: the two mel frames before the next piece
  std::vector<float> conv1_cache;  // D: the first convolution's frame before it
  int32_t mel_frames_consumed = 0;
};

struct Session : transcribe_session {
  ~Session() override;

  bool encoder_flash = true;
  bool decoder_flash = true;
  CausalLmKvCache kv;          // the decoder's; positions modulo its capacity in a stream
  CausalLmKvCache kv_batched;  // a batch's lanes
  int32_t kv_batched_n = 0;
  int32_t kv_batched_capacity = 0;
  std::vector<float> mel_buf;           // mel-major
  std::vector<float> audio_embeddings;  // E floats per audio token
  // The time conditioning: every decoder layer's feed-forward norm for ada_delay_tokens.
  ggml_context_ptr ada_ctx;
  ggml_backend_buffer_ptr ada_buffer;
  ggml_tensor* ada_scale = nullptr;  // "ada.scale_all" [E, L]
  int32_t ada_delay_tokens = -1;
  // Counters of the last offline run, for tests and benchmarks: verify cycles, and the decode
  // split into prefill and steps (microseconds).
  int32_t spec_cycles = 0;
  std::vector<int32_t> run_tokens;  // what the last offline run decoded, control tokens included
  // Encoder frames up to which an offline run encodes in one graph (kOfflineEncoderMaxFrames;
  // tests lower it to reach the streaming path with short clips).
  int32_t offline_encoder_max_frames = kOfflineEncoderMaxFrames;
  int64_t prefill_us = 0;
  int64_t steps_us = 0;
  int32_t steps = 0;

  // Stream state.
  std::vector<float> pending_samples;
  int32_t stream_delay_tokens = -1;
  int32_t decode_interval_ms = 1000;
  int64_t samples_at_last_decode = 0;
  EncoderState encoder;
  int64_t dropped_samples = 0;  // samples dropped from the front of pending_samples
  int32_t first_embedding_index = 0;
  int32_t audio_tokens_available = 0;
  bool prefilled = false;
  int32_t decode_position = 0;
  int32_t last_token = 0;
  bool stream_ended = false;
  std::vector<int32_t> generated_tokens;
  int32_t final_token_limit = -1;
  int64_t stream_mel_us = 0;
  int64_t stream_stem_us = 0;
  int64_t stream_encoder_us = 0;
  int64_t stream_encoder_compute_us = 0;
  int64_t stream_decoder_us = 0;
  int32_t stream_decodes = 0;  // stream_process calls a feed made (tests)
  std::vector<float> stream_logits_first;
  std::vector<float> stream_logits_gen8;
};

// Element type of the decoder caches for the session's KV precision (causal_lm::kv_init's
// numbering): 32-bit for 1, else 16-bit.
int32_t cache_type_for(int32_t kv_type);

// Slots of a stream's encoder cache: room for the window's kept frames and one whole piece.
int32_t encoder_cache_slots(const Hparams& hp);

// The text of the tokens: control tokens dropped, the rest decoded, ASCII white space trimmed.
std::string decode_text(const Model& m, const std::vector<int32_t>& tokens);

void set_capabilities(transcribe_model* model);
transcribe_status load(transcribe_load_context* ctx, const transcribe_model_load_params* params,
                       transcribe_model** out);
transcribe_status session_init(const transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out);
transcribe_status run(transcribe_session* session, const float* samples, int32_t n_samples,
                      const transcribe_run_params* params);
transcribe_status run_offline(Session* s, const Model& m, const float* samples, int32_t n_samples, int32_t delay,
                              bool dumping, int32_t k_drafts, std::string* text);
transcribe_status run_batch(transcribe_session* session, const float* const* samples, const int32_t* n_samples,
                            int32_t n_utterances, const transcribe_run_params* params);
// Test switch: a batch runs in lock step even while dumping (it dumps the prompt pass's and every
// step's logits of every lane), as it never does otherwise.
void set_batch_while_dumping_for_testing(bool on);
transcribe_status run_batch_serial(transcribe_session* session, const float* const* samples,
                                   const int32_t* n_samples, int32_t n_utterances,
                                   const transcribe_run_params* params);

transcribe_status stream_validate(transcribe_session* session, const transcribe_run_params* run_params,
                                  const transcribe_stream_params* params);
transcribe_status stream_begin(transcribe_session* session, const transcribe_run_params* run_params,
                               const transcribe_stream_params* params);
transcribe_status stream_feed(transcribe_session* session, const float* samples, int32_t n_samples,
                              transcribe_stream_update* update);
transcribe_status stream_finalize(transcribe_session* session, transcribe_stream_update* update);
void stream_reset(transcribe_session* session);
bool supports_ext(const transcribe_model* model, int32_t mode, uint32_t fourcc);
// Advances a stream as far as the audio received allows (all of it, padded with silence, when
// `final`); *changed tells whether the text moved (always with final).
transcribe_status stream_process(Session* s, const Model& m, bool final, bool* changed);

}  // namespace transcribe::voxtral_realtime
