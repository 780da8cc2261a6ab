#pragma once
// The moonshine_streaming family as the engine core sees it: its model and session records and
// the operations registered under "moonshine_streaming". The session is moonshine's, so both
// families decode through one decoder over one key/value cache.
#include <cstdint>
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

using MoonshineStreamingSession = moonshine::MoonshineSession;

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

}  // namespace transcribe::moonshine_streaming
