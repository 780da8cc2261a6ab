#pragma once
// The moonshine_streaming family as the engine core sees it: its model and session records and
// the operations registered under "moonshine_streaming". The session is moonshine's, so both
// families decode through one decoder over one key/value cache.
#include <cstdint>
#include <deque>
#include <vector>

#include <ggml-backend.h>
#include <ggml-cpp.h>

#include "engine/core/arch_ops.h"
#include "engine/core/backend.h"
#include "engine/core/model.h"
#include "engine/models/moonshine/decoder.h"
#include "engine/models/moonshine/model.h"
#include "engine/models/moonshine_streaming/hparams.h"
#include "engine/models/moonshine_streaming/weights.h"
#include "engine/tokenizer/tokenizer.h"

namespace transcribe::moonshine_streaming {

extern const transcribe_arch_ops kMoonshineStreamingOps;

struct MoonshineStreamingModel : transcribe_model {
  const Tokenizer* tokenizer() const override { return &vocab; }

  Tokenizer vocab;
  MoonshineStreamingHParams hparams;
  MoonshineStreamingWeights weights;
  // The back ends come first: members go in reverse order, so the weights are released before
  // the back ends they live on.
  BackendSelection selection;
  ggml_context_ptr weights_ctx;  // the file's tensor descriptions
  ggml_backend_buffer_ptr weights_buffer;
};

// What a live stream keeps between feeds: the samples later slices may still need, the
// adapted rows and cross keys and values of every final encoder frame, and the last decodes.
struct MoonshineStreamState {
  std::vector<float> samples;  // from absolute sample `dropped` on
  int64_t dropped = 0;
  std::vector<float> memory;               // D per final frame
  std::vector<std::vector<float>> keys;    // per decoder layer, D per final frame
  std::vector<std::vector<float>> values;  // likewise
  int32_t frames_encoded = 0;
  int32_t frames_decoded = 0;
  std::deque<std::vector<int32_t>> history;  // token ids of the last decodes
  int32_t left_total = 0;   // how far the stacked windows reach back, in frames
  int32_t right_total = 0;  // and ahead
  int32_t margin = 4;
  int32_t frame_samples = 0;  // S = 4 × frame_len
  int32_t min_frames = 1;     // new frames between two decodes

  void clear();
};

// Moonshine's session (scheduler, cache, flash switches, last memory rows) plus the stream.
struct MoonshineStreamingSession : moonshine::MoonshineSession {
  MoonshineStreamState stream;
};

// The shared decoder over this family's head geometry, rotary settings and output head.
moonshine::DecoderSpec decoder_spec(const MoonshineStreamingModel& m);

// Encoder frames the adapter has positions for: P, where an utterance or stream ends.
int32_t max_encoder_frames(const MoonshineStreamingHParams& hp);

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

// The native stream (stream.cpp).
transcribe_status stream_validate(transcribe_session* session, const transcribe_run_params* run_params,
                                  const transcribe_stream_params* params);
transcribe_status stream_begin(transcribe_session* session, const transcribe_run_params* run_params,
                               const transcribe_stream_params* params);
transcribe_status stream_feed(transcribe_session* session, const float* samples, int32_t n_samples,
                              transcribe_stream_update* update);
transcribe_status stream_finalize(transcribe_session* session, transcribe_stream_update* update);
void stream_reset(transcribe_session* session);
bool supports_ext(const transcribe_model* model, int32_t mode, uint32_t type);

// New decodes' frames: ⌈interval ms of audio / S⌉, at least 1.
int32_t min_decode_frames(int32_t interval_ms, int32_t frame_len);

// Leading tokens the last N decodes (the stream's agreement count, 0 → 3) agree on, `tokens`
// being the newest; 0 until N decodes have happened.
int32_t stable_prefix_length(MoonshineStreamingSession* s, const std::vector<int32_t>& tokens);

}  // namespace transcribe::moonshine_streaming
