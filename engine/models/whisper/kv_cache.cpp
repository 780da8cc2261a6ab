#include "engine/models/whisper/kv_cache.h"

#include "engine/core/log.h"
#include "engine/models/whisper/names.h"

namespace transcribe::whisper {
namespace {

// Four tensors of metadata, no data (the buffer holds it).
ggml_context* new_holder_context(size_t n_tensors) {
  ggml_init_params ip{};
  ip.mem_size = n_tensors * ggml_tensor_overhead();
  ip.mem_buffer = nullptr;
  ip.no_alloc = true;
  return ggml_init(ip);
}

struct CacheNames {
  const char* self_k;
  const char* self_v;
  const char* cross_k;
  const char* cross_v;
  const char* label;  // the messages' prefix
};

bool make_caches(WhisperKvCache* cache, ggml_backend_t backend, int32_t n_ctx, int32_t n_cross, int32_t n_cross_pad,
                 int32_t d_model, int32_t n_layers, int32_t batch, ggml_type type, const CacheNames& nm) {
  cache->reset();
  if (type != GGML_TYPE_F32 && type != GGML_TYPE_F16) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "%s: unsupported kv_type=%d%s", nm.label, static_cast<int>(type),
                   batch > 1 ? "" : " (only F16/F32)");
    return false;
  }
  cache->ctx.reset(new_holder_context(4));
  if (cache->ctx == nullptr) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "%s: ggml_init failed", nm.label);
    return false;
  }
  const int64_t self_n = int64_t{d_model} * n_layers * n_ctx * batch;
  const int64_t cross_n = int64_t{d_model} * n_layers * n_cross_pad * batch;
  ggml_context* c = cache->ctx.get();
  cache->self_k = ggml_new_tensor_1d(c, type, self_n);
  cache->self_v = ggml_new_tensor_1d(c, type, self_n);
  cache->cross_k = ggml_new_tensor_1d(c, type, cross_n);
  cache->cross_v = ggml_new_tensor_1d(c, type, cross_n);
  ggml_set_name(cache->self_k, nm.self_k);
  ggml_set_name(cache->self_v, nm.self_v);
  ggml_set_name(cache->cross_k, nm.cross_k);
  ggml_set_name(cache->cross_v, nm.cross_v);
  cache->buffer.reset(ggml_backend_alloc_ctx_tensors(c, backend));
  if (cache->buffer == nullptr) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "%s: buffer alloc failed", nm.label);
    cache->reset();
    return false;
  }
  // Rows past a window's end are read through masks only, but a NaN left in memory would
  // still poison them: start from zeros.
  ggml_backend_buffer_clear(cache->buffer.get(), 0);
  cache->n_ctx = n_ctx;
  cache->batch = batch;
  cache->n_cross = n_cross;
  cache->n_cross_pad = n_cross_pad;
  return true;
}

}  // namespace

void WhisperKvCache::reset() {
  self_k = self_v = cross_k = cross_v = nullptr;
  buffer.reset();
  ctx.reset();
  n_ctx = batch = n_past = n_past_prompt = n_cross = n_cross_pad = 0;
  cross_filled = false;
}

bool kv_cache_init(WhisperKvCache* cache, ggml_backend_t backend, int32_t n_ctx, int32_t n_cross, int32_t d_model,
                   int32_t n_layers, ggml_type type) {
  const int32_t padded = (n_cross + kCrossRowAlign - 1) / kCrossRowAlign * kCrossRowAlign;
  return make_caches(cache, backend, n_ctx, n_cross, padded, d_model, n_layers, 1, type,
                     {names::kKvSelfK, names::kKvSelfV, names::kKvCrossK, names::kKvCrossV, "whisper kv_cache"});
}

bool kv_cache_init_batched(WhisperKvCache* cache, ggml_backend_t backend, int32_t n_ctx, int32_t n_cross,
                           int32_t d_model, int32_t n_layers, int32_t batch, ggml_type type) {
  if (batch <= 1) return kv_cache_init(cache, backend, n_ctx, n_cross, d_model, n_layers, type);
  return make_caches(cache, backend, n_ctx, n_cross, n_cross, d_model, n_layers, batch, type,
                     {names::kKvSelfKBatched, names::kKvSelfVBatched, names::kKvCrossKBatched,
                      names::kKvCrossVBatched, "whisper kv_cache(batched)"});
}

bool enc_out_init(WhisperEncoderOutput* holder, ggml_backend_t backend, int32_t width, int32_t frames) {
  holder->enc_out = nullptr;
  holder->buffer.reset();
  holder->ctx.reset(new_holder_context(1));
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
