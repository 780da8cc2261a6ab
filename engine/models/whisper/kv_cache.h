#pragma once
// The decoder's key/value caches and the encoder output holder of a whisper session. Both live
// on one back end, are kept across runs and are made again only when a size changes.
//
// The cross caches of a single utterance are rounded up to a multiple of 256 rows (Xp), so
// windows of slightly different length reuse them; the batched caches are not rounded.

#include <cstdint>

#include <ggml-backend.h>
#include <ggml-cpp.h>

#include "engine/decoding/enc_dec_cache.h"

namespace transcribe::whisper {

// Cross-cache rows are a multiple of this for a single utterance.
inline constexpr int32_t kCrossRowAlign = 256;

// The decoder's caches are the encoder-decoder families' shared ones.
using WhisperKvCache = transcribe::EncDecKvCache;

// Single-utterance caches of `type` (F32 or F16), zeroed. False after one error line, the
// cache then empty.
bool kv_cache_init(WhisperKvCache* cache, ggml_backend_t backend, int32_t n_ctx, int32_t n_cross, int32_t d_model,
                   int32_t n_layers, ggml_type type);
// Caches for `batch` utterances; a batch of at most 1 is the single form.
bool kv_cache_init_batched(WhisperKvCache* cache, ggml_backend_t backend, int32_t n_ctx, int32_t n_cross,
                           int32_t d_model, int32_t n_layers, int32_t batch, ggml_type type);

// The last encoded window: one F32 tensor of [width, frames].
struct WhisperEncoderOutput {
  ggml_context_ptr ctx;
  ggml_backend_buffer_ptr buffer;
  ggml_tensor* enc_out = nullptr;
  int32_t width = 0;
  int32_t frames = 0;
};

bool enc_out_init(WhisperEncoderOutput* holder, ggml_backend_t backend, int32_t width, int32_t frames);

}  // namespace transcribe::whisper
