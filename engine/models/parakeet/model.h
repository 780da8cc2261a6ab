#pragma once
// The parakeet family as the engine core sees it: its model and session records and the
// operations registered under "parakeet".

#include <cstdint>
#include <optional>
#include <vector>

#include <ggml-backend.h>
#include <ggml.h>

#include "engine/core/arch_ops.h"
#include "engine/core/backend.h"
#include "engine/core/ggml_ptr.h"
#include "engine/core/model.h"
#include "engine/frontends/mel_frontend.h"
#include "engine/models/parakeet/decoder.h"
#include "engine/models/parakeet/hparams.h"
#include "engine/models/parakeet/weights.h"
#include "engine/tokenizer/tokenizer.h"

namespace transcribe::parakeet {

extern const transcribe_arch_ops kParakeetOps;

struct EncoderGraph;

struct ParakeetModel : transcribe_model {
  ~ParakeetModel() override;
  const Tokenizer* tokenizer() const override { return &vocab; }

  Tokenizer vocab;
  ParakeetHParams hparams;
  ParakeetWeights weights;
  GgmlContextPtr weights_ctx;
  BackendSelection selection;
  ggml_backend_buffer_t weights_buffer = nullptr;
  ggml_context* bn_ctx = nullptr;  // folded batch-norm scale and shift
  ggml_backend_buffer_t bn_buffer = nullptr;
  ggml_context* pw_ctx = nullptr;  // F32 copies of F16 pointwise weights
  ggml_backend_buffer_t pw_buffer = nullptr;
  std::optional<MelFrontend> mel;
  ParakeetDecoder decoder;
};

struct ParakeetSession : transcribe_session {
  ~ParakeetSession() override;
  ParakeetSession() = default;
  void after_run() override { reset_run_state(); }
  void reset_run_state() { enc_out_tensor = nullptr; }

  // This session's own instances of the model's devices: its scheduler computes on them, so
  // sessions of one model may run at the same time (the weights stay shared).
  BackendSelection backends;
  ggml_tensor* enc_out_tensor = nullptr;
  std::vector<float> mel;       // n_mels rows of frames
  std::vector<float> pos_table;  // positions x d_model
  std::vector<float> enc_out;    // frames x d_model
  std::vector<DecodedToken> decoded;
  // Streaming.
  std::vector<float> pending;  // 16 kHz samples
  int64_t samples_received = 0;
  PredictorState pred_state;
  int32_t last_token = -1;
  transcribe_run_params stream_run_params{};
  // Buffered streaming (sizes in encoder frames and samples).
  int32_t buf_left_frames = 0, buf_chunk_frames = 0, buf_right_frames = 0;
  int64_t buf_left = 0, buf_chunk = 0, buf_right = 0;
  int64_t advanced = 0;      // D: end of the audio taken into windows
  int64_t left_samples = 0;  // t
  int64_t chunk_done = 0;    // o
  int64_t carried = 0;       // p
  bool first_window_done = false;
  int32_t window_counter = 0;
  bool buffered_mode = false;
  int64_t frames_decoded = 0;
  // Cache-aware streaming: per-layer caches on the primary back end.
  ggml_context* cache_ctx = nullptr;
  ggml_backend_buffer_t cache_buffer = nullptr;
  std::vector<ggml_tensor*> cache_channel;  // [d_model, T_cache]
  std::vector<ggml_tensor*> cache_time;     // [Wc, d_model]
  int32_t cache_fill = 0;                   // frames of the channel cache holding real history
  int64_t mel_consumed = 0;
  int64_t samples_dropped = 0;              // from the front of `pending`, a multiple of the hop
  int32_t ctx_left = 0, ctx_right = 0;
  int32_t first_chunk = 0, steady_chunk = 0, first_input = 0, steady_input = 0, first_drop = 0, steady_drop = 0;
  bool first_chunk_pending = true;
  int32_t chunk_counter = 0;
};

transcribe_status load(transcribe_load_context* ctx, const transcribe_model_load_params* params,
                       transcribe_model** out);
transcribe_status session_init(const transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out);
transcribe_status run(transcribe_session* session, const float* samples, int32_t n_samples,
                      const transcribe_run_params* params);
transcribe_status run_batch(transcribe_session* session, const float* const* samples, const int32_t* n_samples,
                            int32_t n_utterances, const transcribe_run_params* params);
bool supports_ext(const transcribe_model* model, int32_t mode, uint32_t fourcc);

// Offline run of one utterance into the session result.
transcribe_status run_offline(ParakeetSession* s, const ParakeetModel* m, const float* samples, int32_t n_samples,
                              const transcribe_run_params* params);
// Runs the head over [T x D] host frames and builds the result. When dumping, the frames are
// written first as `dump_name` (null: "dec.enc_out"), with ".b<index>" for a batch item.
transcribe_status decode_encoder_output(ParakeetSession* s, const ParakeetModel* m, const transcribe_run_params* params,
                                        const float* enc, int32_t T, int32_t D, int32_t batch_index,
                                        const char* dump_name = nullptr);
// Tensor dumps shared by runs and buffered windows: a host array of `rows` x `cols` floats, and
// the encoder tensors a computed graph kept for dumping (pre-encode, the first block's stages,
// the middle and last block outputs, the prompted output). Nothing happens unless dumping is on.
void dump_rows(const char* name, const float* data, int64_t rows, int64_t cols, const char* stage);
void dump_encoder_stages(const EncoderGraph& eg);
transcribe_status build_result(ParakeetSession* s, const ParakeetModel* m, const transcribe_run_params* params);
// Appends a token result for every decoded token, language tags only with `keep_special_tags`;
// end times are capped at `max_t1_ms` unless it is negative. Returns the kept ids; every decoded
// id goes to *all_ids.
std::vector<int32_t> append_token_results(ParakeetSession* s, const ParakeetModel* m, bool keep_special_tags,
                                          int64_t max_t1_ms, std::vector<int32_t>* all_ids);

bool is_language_tag(const Tokenizer& tok, int32_t id);
using transcribe::collapse_spaces;  // the tokenizer's: texts are joined the same way everywhere
int32_t prompt_id_for_language(const ParakeetHParams& hp, const char* language);
bool fill_prompt_one_hot(std::vector<float>* out, int32_t P, int32_t T, int32_t n, const std::vector<int32_t>& ids);

// Streaming entry points (buffered windows for chunked_limited_with_rc models).
transcribe_status stream_validate(transcribe_session* session, const transcribe_run_params* run_params,
                                  const transcribe_stream_params* params);
transcribe_status stream_begin(transcribe_session* session, const transcribe_run_params* run_params,
                               const transcribe_stream_params* params);
transcribe_status stream_feed(transcribe_session* session, const float* samples, int32_t n_samples,
                              transcribe_stream_update* update);
transcribe_status stream_finalize(transcribe_session* session, transcribe_stream_update* update);
void stream_reset(transcribe_session* session);
// Window sizes in encoder frames from the model's menus and the "PKBS" extension.
transcribe_status buffered_config(const ParakeetModel* m, const transcribe_stream_params* params, int32_t* left,
                                  int32_t* chunk, int32_t* right);
// H x H additive mask: row i < valid sees its chunk, `left` frames before and `right` after.
void fill_chunked_attention_mask(std::vector<float>* out, int32_t H, int32_t left, int32_t chunk, int32_t right,
                                 int32_t valid);
// Runs the stream's transducer state over `n` more encoder frames ([n x D] host floats) and
// counts them as decoded.
transcribe_status decode_stream_frames(ParakeetSession* s, const ParakeetModel* m, const float* enc, int32_t n,
                                       int32_t D);
// Tokens and texts of the stream from the decoded list (no words or segments).
void rebuild_stream_result(ParakeetSession* s, const ParakeetModel* m);

// Sets the session's thread count on every back end the session computes with.
void set_session_threads(ParakeetSession* s);

}  // namespace transcribe::parakeet
