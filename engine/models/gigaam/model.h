#pragma once
// The gigaam family as the engine core sees it: its model and session records and the
// operations registered under "gigaam" (offline runs and batches; no streams).

#include <cstdint>
#include <vector>

#include <ggml-cpp.h>

#include "engine/core/arch_ops.h"
#include "engine/core/backend.h"
#include "engine/core/model.h"
#include "engine/models/gigaam/decoder.h"
#include "engine/models/gigaam/frontend.h"
#include "engine/models/gigaam/hparams.h"
#include "engine/models/gigaam/weights.h"
#include "engine/tokenizer/tokenizer.h"

namespace transcribe::gigaam {

extern const transcribe_arch_ops kGigaamOps;

// The file's stated window: longer audio still runs, after a warning.
inline constexpr int64_t kMaxAudioMs = 25000;
// Every encoder frame covers 40 ms of audio (four 10 ms mel hops).
inline constexpr int64_t kFrameMs = 40;

struct GigaamModel : transcribe_model {
  const Tokenizer* tokenizer() const override { return &vocab; }

  Tokenizer vocab;
  GigaamHParams hparams;
  GigaamWeights weights;
  // The back ends come first: members go in reverse order, so the buffer made on them is
  // released before they are.
  BackendSelection selection;
  ggml_context_ptr weights_ctx;
  ggml_backend_buffer_ptr weights_buffer;
  GigaamFrontend frontend;
  GigaamHostDecoder decoder;
};

struct GigaamSession : transcribe_session {
  void after_run() override { encoder_out = nullptr; }

  ggml_tensor* encoder_out = nullptr;  // "enc.out" of the last run, until its context is freed
  std::vector<float> features;         // num_mels rows of frames
  std::vector<float> encoded;          // frames x d_model
  std::vector<GigaamToken> decoded;
};

transcribe_status load(transcribe_load_context* ctx, const transcribe_model_load_params* params,
                       transcribe_model** out);
transcribe_status session_init(const transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out);
transcribe_status run(transcribe_session* session, const float* samples, int32_t n_samples,
                      const transcribe_run_params* params);
transcribe_status run_batch(transcribe_session* session, const float* const* samples, const int32_t* n_samples,
                            int32_t n_utterances, const transcribe_run_params* params);

// Decodes T encoder frames (rows of d_model host floats) with the model's head and fills the
// session result: the text, the raw text and one token per emission at 40 ms per frame.
// `batch_index` is -1 for a single run (it only names dumps).
transcribe_status decode(GigaamSession* s, const GigaamModel* m, const float* enc, int32_t T, int32_t batch_index);

}  // namespace transcribe::gigaam
