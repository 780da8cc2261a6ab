#pragma once
// The moonshine family as the engine core sees it: its model, session and key/value cache
// records and the operations registered under "moonshine".
#include <cstdint>
#include <vector>

#include <ggml-backend.h>
#include <ggml-cpp.h>

#include "engine/core/arch_ops.h"
#include "engine/core/backend.h"
#include "engine/core/model.h"
#include "engine/decoding/enc_dec_cache.h"
#include "engine/models/moonshine/hparams.h"
#include "engine/models/moonshine/weights.h"
#include "engine/tokenizer/tokenizer.h"

namespace transcribe::moonshine {

extern const transcribe_arch_ops kMoonshineOps;

struct MoonshineModel : transcribe_model {
  const Tokenizer* tokenizer() const override { return &vocab; }

  Tokenizer vocab;
  MoonshineHParams hparams;
  MoonshineWeights weights;
  // The back ends come first: members go in reverse order, so the weights are released before
  // the back ends they live on.
  BackendSelection selection;
  ggml_context_ptr weights_ctx;  // the file's tensor descriptions
  ggml_backend_buffer_ptr weights_buffer;
};

// Self- and cross-attention keys and values of every decoder layer, for one utterance or a
// batch, in the shared encoder-decoder layout (engine/decoding/enc_dec_cache.h) with the cross
// rows unpadded: per layer l, self rows [D, n_ctx] (batched [D, n_ctx, batch]) at element
// l × D × n_ctx × batch; cross rows likewise with n_cross.
struct MoonshineKvCache : EncDecKvCache {
  MoonshineKvCache() = default;
  ~MoonshineKvCache() { release(); }
  MoonshineKvCache(const MoonshineKvCache&) = delete;
  MoonshineKvCache& operator=(const MoonshineKvCache&) = delete;

  void release();

  int32_t n_past_copy = 0;  // the host's copy of n_past after the last step
};

// Element type of the single run's cache for the session's KV type: 2 → F16, else F32.
ggml_type kv_type_for_session(int32_t kv_type);

bool kv_init(MoonshineKvCache* cache, ggml_backend_t backend, int32_t n_ctx, int32_t n_cross, int32_t D,
             int32_t n_layers, ggml_type type);
bool kv_init_batched(MoonshineKvCache* cache, ggml_backend_t backend, int32_t n_ctx, int32_t n_cross, int32_t D,
                     int32_t n_layers, int32_t n_batch, ggml_type type);

// The session's back ends and scheduler are the base session's; it keeps the scheduler, the
// cache and the host copy of the last encoder output between runs.
struct MoonshineSession : transcribe_session {
  ~MoonshineSession() override;

  std::vector<float> enc_out;  // D × T, frame-major
  int32_t t_enc = 0;
  // The memory frames of each utterance of the last lock-step batch, as its cross mask shows
  // them (0 for one not encoded): each is the T its single run decodes against.
  std::vector<int32_t> batch_t_enc;
  MoonshineKvCache kv;
  bool enc_flash = true;
  bool dec_flash = true;
};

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

}  // namespace transcribe::moonshine
