#pragma once
// The parakeet family as the engine core sees it: its model and session records and the
// operations registered under "parakeet".

#include <cstdint>
#include <optional>
#include <vector>

#include <ggml-cpp.h>

#include "engine/core/arch_ops.h"
#include "engine/core/backend.h"
#include "engine/core/model.h"
#include "engine/frontends/mel_frontend.h"
#include "engine/models/parakeet/decoder.h"
#include "engine/models/parakeet/hparams.h"
#include "engine/models/parakeet/names.h"
#include "engine/models/parakeet/speaker_supervision.h"
#include "engine/models/parakeet/weights.h"
#include "engine/models/sortformer/model.h"
#include "engine/tokenizer/tokenizer.h"

namespace transcribe::parakeet {

extern const transcribe_arch_ops kParakeetOps;

struct EncoderGraph;

struct ParakeetModel : transcribe_model {
  const Tokenizer* tokenizer() const override { return &vocab; }

  Tokenizer vocab;
  ParakeetHParams hparams;
  ParakeetWeights weights;  // handles into weights_ctx (and bn_ctx once folded)
  // The back ends come first: members go in reverse order, so every buffer made on them is
  // released before they are.
  BackendSelection selection;
  ggml_context_ptr weights_ctx;  // the file's tensor descriptions
  ggml_backend_buffer_ptr weights_buffer;
  ggml_context_ptr bn_ctx;  // folded batch-norm scale and shift
  ggml_backend_buffer_ptr bn_buffer;
  std::optional<MelFrontend> mel;
  ParakeetDecoder decoder;
  // The embedded speaker diarizer (its tensors live in weights_ctx) with its folded batch norms
  // and its own front end; engaged only for files that carry one.
  std::optional<sortformer::SortformerDiarizer> diarizer;
  ggml_context_ptr diarizer_bn_ctx;
  ggml_backend_buffer_ptr diarizer_bn_buffer;
  std::optional<MelFrontend> diarizer_mel;
};

// The streaming state lives in the session (one stream at a time); its back ends, scheduler and
// compute context are the base session's.
struct ParakeetSession : transcribe_session {
  std::vector<float> mel;        // n_mels rows of frames
  std::vector<float> pos_table;  // positions x d_model
  std::vector<float> enc_out;    // frames x d_model
  std::vector<DecodedToken> decoded;

  // Streaming, both kinds.
  std::vector<float> pending;  // 16 kHz samples not yet dropped
  int64_t samples_received = 0;
  PredictorState pred_state;
  int32_t last_token = -1;
  transcribe_run_params stream_run_params{};
  bool buffered_mode = false;
  int64_t frames_decoded = 0;  // encoder frames the stream's transducer has consumed

  // Buffered streaming (stream.cpp). Each window re-encodes left context + chunk + look-ahead;
  // only the chunk's frames are decoded. Sizes in encoder frames and in samples.
  int32_t buf_left_frames = 0, buf_chunk_frames = 0, buf_right_frames = 0;
  int64_t buf_left = 0, buf_chunk = 0, buf_right = 0;
  int64_t windowed_samples = 0;   // samples of `pending` taken into windows so far
  int64_t window_left = 0;        // left-context samples of the last window
  int64_t window_chunk = 0;       // decoded (chunk) samples of the last window
  int64_t lookahead_samples = 0;  // samples seen as look-ahead but not decoded yet
  bool first_window_done = false;
  int32_t window_counter = 0;

  // Cache-aware streaming (cache_stream.cpp): per-layer caches on the primary back end.
  ggml_context_ptr cache_ctx;
  ggml_backend_buffer_ptr cache_buffer;
  std::vector<ggml_tensor*> cache_channel;  // [d_model, T_cache] attention inputs of past frames
  std::vector<ggml_tensor*> cache_time;     // [Wc, d_model] convolution frames of the past
  std::vector<ggml_tensor*> cache_k;        // [d_model, T_cache] projected keys of past frames
  std::vector<ggml_tensor*> cache_v;        // [d_model, T_cache] projected values of past frames
  int32_t cache_fill = 0;                   // frames of the channel cache holding real history
  // Every layer's positional projection of the last chunk geometry's position table
  // ([d_model / n_heads, E, n_heads]), so that steady chunks do not project it again.
  ggml_context_ptr pos_proj_ctx;
  ggml_backend_buffer_ptr pos_proj_buffer;
  std::vector<ggml_tensor*> pos_proj;
  int32_t pos_proj_len = -1;  // E of the memo; -1 none
  int64_t mel_consumed = 0;                 // mel frames encoded so far
  int64_t samples_dropped = 0;              // from the front of `pending`, a multiple of the hop
  int32_t ctx_left = 0, ctx_right = 0;      // attention context in encoder frames
  // Chunk sizes in mel frames: the first chunk differs from the steady ones (no pre-encode
  // cache before the stream start).
  int32_t first_chunk = 0, steady_chunk = 0;  // new mel frames per chunk
  int32_t first_input = 0, steady_input = 0;  // graph input: pre-encode cache + new frames
  int32_t first_drop = 0, steady_drop = 0;    // encoder frames dropped after subsampling
  bool first_chunk_pending = true;
  int32_t chunk_counter = 0;

  // The embedded diarizer's streaming state, and the last diarised run's time in it (part of
  // encode_us).
  sortformer::SortformerStreamState diarizer_stream;
  int64_t diarize_us = 0;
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

// Offline run of one utterance into the session result; with a supervision, one speaker's pass
// of a multi-talker run (masked features, or speaker kernels over the kept frames).
transcribe_status run_offline(ParakeetSession* s, const ParakeetModel* m, const float* samples, int32_t n_samples,
                              const transcribe_run_params* params, const SpeakerSupervision* sup = nullptr);
// Encoder output handed to the head: `n_frames` rows of `width` host floats.
struct EncoderFrames {
  const float* data = nullptr;
  int32_t n_frames = 0;
  int32_t width = 0;
  int32_t batch_index = -1;  // the item of a batch; -1 for a single run
  // What a dump calls the frames (".b<index>" added for a batch item).
  const char* dump_name = names::kDumpDecoderInput;
};

// Runs the head over the frames and builds the result; the frames are dumped first.
transcribe_status decode_encoder_output(ParakeetSession* s, const ParakeetModel* m, const transcribe_run_params* params,
                                        const EncoderFrames& frames);
// The encoder tensors a computed graph kept for dumping (the shared taps and the prompted
// output). Nothing happens unless dumping is on.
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
// A fresh transducer state for a stream (no token emitted yet).
void reset_stream_decoder(ParakeetSession* s, const ParakeetModel* m);
// Tokens and texts of the stream from the decoded list (no words or segments).
void rebuild_stream_result(ParakeetSession* s, const ParakeetModel* m);

}  // namespace transcribe::parakeet
