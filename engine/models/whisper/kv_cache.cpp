/*
 * Sets up the decoder's key/value caches and the tensor that keeps the encoder output. The cache
 * functions only choose sizes and tensor names and leave the allocation to enc_dec_cache_init. The
 * encoder output is made here, its metadata in a small ggml context and its data in a back-end
 * buffer.
 */
#include "engine/models/whisper/kv_cache.h"

#include "engine/core/log.h"
#include "engine/models/whisper/names.h"

namespace transcribe::whisper {
namespace {

// Tensors of metadata, no data (the buffer holds it).
ggml_context* new_holder_context(size_t n_tensors) {
  ggml_init_params ip{};
  ip.mem_size = n_tensors * ggml_tensor_overhead();
  ip.mem_buffer = nullptr;
  ip.no_alloc = true;
  return ggml_init(ip);
}

}  // namespace

bool kv_cache_init(WhisperKvCache* cache, ggml_backend_t backend, int32_t n_ctx, int32_t n_cross, int32_t d_model,
                   int32_t n_layers, ggml_type type) {
  // Integer division rounds up to whole blocks of 256: 1,500 rows give 1755 / 256 = 6 blocks, so
  // 1,536 rows, and 1,536 stays as it is. The real count is passed beside it as n_cross.
  const int32_t padded = (n_cross + kCrossRowAlign - 1) / kCrossRowAlign * kCrossRowAlign;
  return enc_dec_cache_init(cache, backend,
                            {.n_ctx = n_ctx, .n_cross = n_cross, .n_cross_pad = padded, .d_model = d_model,
                             .n_layers = n_layers, .batch = 1, .type = type},
                            {names::kKvSelfK, names::kKvSelfV, names::kKvCrossK, names::kKvCrossV, "whisper kv_cache"});
}

bool kv_cache_init_batched(WhisperKvCache* cache, ggml_backend_t backend, int32_t n_ctx, int32_t n_cross,
                           int32_t d_model, int32_t n_layers, int32_t batch, ggml_type type) {
  // A batch of 1 or less gets padded cross rows through this path; the larger batches below pass
  // n_cross as its own padding.
  if (batch <= 1) return kv_cache_init(cache, backend, n_ctx, n_cross, d_model, n_layers, type);
  return enc_dec_cache_init(cache, backend,
                            {.n_ctx = n_ctx, .n_cross = n_cross, .n_cross_pad = n_cross, .d_model = d_model,
                             .n_layers = n_layers, .batch = batch, .type = type},
                            {names::kKvSelfKBatched, names::kKvSelfVBatched, names::kKvCrossKBatched,
                             names::kKvCrossVBatched, "whisper kv_cache(batched)"});
}

bool enc_out_init(WhisperEncoderOutput* holder, ggml_backend_t backend, int32_t width, int32_t frames) {
  // The old tensor lives in the old context, so its pointer is dropped before the buffer and the
  // context go.
  holder->enc_out = nullptr;
  holder->buffer.reset();
  holder->ctx.reset(new_holder_context(1));
  // Both stay 0 until the allocation has succeeded, so after a failure the holder reads as empty.
  holder->width = holder->frames = 0;
  if (holder->ctx == nullptr) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "whisper enc_out: ggml_init failed");
    return false;
  }
  holder->enc_out = ggml_new_tensor_2d(holder->ctx.get(), GGML_TYPE_F32, width, frames);
  ggml_set_name(holder->enc_out, names::kEncOut);
  holder->buffer.reset(ggml_backend_alloc_ctx_tensors(holder->ctx.get(), backend));
  if (holder->buffer == nullptr) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "whisper enc_out: buffer alloc failed");
    holder->enc_out = nullptr;
    holder->ctx.reset();
    return false;
  }
  holder->width = width;
  holder->frames = frames;
  return true;
}

}  // namespace transcribe::whisper
