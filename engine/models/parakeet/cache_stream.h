#pragma once
// Cache-aware streaming of chunked_limited parakeet models: each chunk of mel frames is encoded
// once against per-layer caches of the previous chunks' attention inputs and convolution
// frames, then decoded by the stateful transducer.

#include <vector>

#include <ggml-backend.h>
#include <ggml.h>

#include "engine/include/transcribe.h"
#include "engine/models/parakeet/encoder.h"

namespace transcribe::parakeet {

struct ParakeetModel;
struct ParakeetSession;

// Per-layer cache handles of one chunk graph.
struct StreamCacheIO {
  std::vector<ggml_tensor*> last_channel;  // in: [d_model, T_cache]
  std::vector<ggml_tensor*> last_time;     // in: [Wc, d_model]
  std::vector<ggml_tensor*> channel_out;   // out: [d_model, T_cache]
  std::vector<ggml_tensor*> time_out;      // out: [Wc, d_model]
};

// What one chunk's graph is built for.
struct StreamChunkOptions {
  int32_t n_mel = 0;       // mel frames of the chunk input, the pre-encode cache first
  int32_t drop_extra = 0;  // encoder frames dropped after subsampling (the cache's own)
  int32_t flash_kv_type = kKvAuto;
  const char* device_name = nullptr;  // the primary back end's; null when unknown
};

// One chunk against the caches in `io` (whose outputs it fills). On failure one error line is
// logged and the record lacks mel_in, out or graph.
EncoderGraph build_stream_encoder_graph(ggml_context* ctx, const ParakeetWeights& w, const ParakeetHParams& hp,
                                        StreamCacheIO* io, const StreamChunkOptions& options);

// Context sizes: the model's defaults, or the right context picked through "PKST".
transcribe_status cache_aware_config(const ParakeetModel* m, const transcribe_stream_params* params, int32_t* left,
                                     int32_t* right);

transcribe_status cache_stream_begin(ParakeetSession* s, const ParakeetModel* m, const transcribe_stream_params* params);
// Consumes every whole chunk the pending audio allows. *changed tells whether tokens were added.
transcribe_status cache_stream_feed(ParakeetSession* s, const ParakeetModel* m, bool* changed);
// Encodes whatever remains as one last chunk.
transcribe_status cache_stream_finalize(ParakeetSession* s, const ParakeetModel* m);

}  // namespace transcribe::parakeet
