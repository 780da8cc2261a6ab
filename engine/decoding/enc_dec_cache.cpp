/*
 * Allocates a decoder's self and cross caches as four flat tensors and builds the ggml nodes that
 * read and write one layer's rows in them. enc_dec_cache_init comes first; after it, readers and
 * writers find a layer through layer_offset, so they must be given the same CacheLayer values. The
 * store and scatter functions only return nodes: nothing is written until a graph containing them
 * is computed. They do not advance n_past or set cross_filled, which is left to the caller.
 */
#include "engine/decoding/enc_dec_cache.h"

#include <cmath>

#include "engine/blocks/attention.h"
#include "engine/core/log.h"

namespace transcribe {

// Drops the tensor pointers and the buffer before the context that owns the tensors' headers.
// Works on an empty cache too.
void EncDecKvCache::reset() {
  self_k = self_v = cross_k = cross_v = nullptr;
  buffer.reset();
  ctx.reset();
  n_ctx = batch = n_past = n_past_prompt = n_cross = n_cross_pad = 0;
  cross_filled = false;
}

bool enc_dec_cache_init(EncDecKvCache* cache, ggml_backend_t backend, const EncDecCacheShape& s,
                        const EncDecCacheNames& nm) {
  // Releases an earlier cache before the new one is allocated, and leaves the cache empty on the
  // early returns below.
  cache->reset();
  // The offsets and strides in this file count single elements, which does not hold for
  // block-quantized types.
  if (s.type != GGML_TYPE_F32 && s.type != GGML_TYPE_F16) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "%s: unsupported kv_type=%d%s", nm.label, static_cast<int>(s.type),
                   s.batch > 1 ? "" : " (only F16/F32)");
    return false;
  }
  ggml_init_params ip{};
  // Room for exactly the four tensors below; a fifth needs a larger count.
  ip.mem_size = 4 * ggml_tensor_overhead();  // metadata only: the buffer holds the data
  ip.no_alloc = true;
  cache->ctx.reset(ggml_init(ip));
  if (cache->ctx == nullptr) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "%s: ggml_init failed", nm.label);
    return false;
  }
  // Widened before the first multiplication: 1280 values * 32 layers * 1500 rows * 40 utterances
  // is 2,457,600,000, past the 32-bit range.
  const int64_t self_n = int64_t{s.d_model} * s.n_layers * s.n_ctx * s.batch;
  const int64_t cross_n = int64_t{s.d_model} * s.n_layers * s.n_cross_pad * s.batch;
  ggml_context* c = cache->ctx.get();
  cache->self_k = ggml_new_tensor_1d(c, s.type, self_n);
  cache->self_v = ggml_new_tensor_1d(c, s.type, self_n);
  cache->cross_k = ggml_new_tensor_1d(c, s.type, cross_n);
  cache->cross_v = ggml_new_tensor_1d(c, s.type, cross_n);
  ggml_set_name(cache->self_k, nm.self_k);
  ggml_set_name(cache->self_v, nm.self_v);
  ggml_set_name(cache->cross_k, nm.cross_k);
  ggml_set_name(cache->cross_v, nm.cross_v);
  cache->buffer.reset(ggml_backend_alloc_ctx_tensors(c, backend));
  if (cache->buffer == nullptr) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "%s: buffer alloc failed", nm.label);
    // The context already exists here, so without this reset empty() would report a usable cache.
    cache->reset();
    return false;
  }
  // Rows past a window's end are read through masks only, but a NaN left in memory would
  // still poison them: start from zeros.
  ggml_backend_buffer_clear(cache->buffer.get(), 0);
  cache->n_ctx = s.n_ctx;
  cache->batch = s.batch;
  cache->n_cross = s.n_cross;
  cache->n_cross_pad = s.n_cross_pad;
  return true;
}

namespace {

// Bytes from the cache's start to the layer's first row.
size_t layer_offset(ggml_tensor* cache, const CacheLayer& at) {
  // Each layer takes layer_rows rows for each utterance. With d = 4, layer 2, 8 rows, batch 1 and
  // F16, the offset is 2 * (4 * 2 * 8) = 128 bytes.
  return ggml_element_size(cache) * static_cast<size_t>(at.d * at.layer * at.layer_rows * at.batch);
}

}  // namespace

ggml_tensor* cache_layer_heads(ggml_context* ctx, ggml_tensor* cache, const CacheLayer& at, int32_t n_heads,
                               int64_t rows) {
  const size_t es = ggml_element_size(cache);
  const int64_t hd = at.d / n_heads;
  // Splits heads by strides alone, without a copy: the row stride is a full row and the head
  // stride is hd values. With d = 8 and 2 heads, value i of row r in head h is element 8r + 4h + i
  // of the layer. n_heads must divide d.
  return ggml_view_3d(ctx, cache, hd, rows, n_heads, es * at.d, es * hd, layer_offset(cache, at));
}

ggml_tensor* store_cache_rows(ggml_context* ctx, ggml_tensor* values, ggml_tensor* cache, const CacheLayer& at,
                              int64_t first) {
  const size_t es = ggml_element_size(cache);
  // Rows of a layer are contiguous, so one flat view covers them. The caller keeps first + n
  // within layer_rows; beyond that the copy would run into the next layer.
  ggml_tensor* dst = ggml_view_1d(ctx, cache, at.d * values->ne[1], layer_offset(cache, at) + es * at.d * first);
  return ggml_cpy(ctx, values, dst);
}

ggml_tensor* scatter_cache_rows(ggml_context* ctx, ggml_tensor* values, ggml_tensor* cache, const CacheLayer& at,
                                ggml_tensor* row_idx) {
  const size_t es = ggml_element_size(cache);
  ggml_tensor* rows = ggml_view_2d(ctx, cache, at.d, at.layer_rows, es * at.d, layer_offset(cache, at));
  return ggml_set_rows(ctx, rows, ggml_cont(ctx, values), row_idx);
}

ggml_tensor* cache_layer_heads_batched(ggml_context* ctx, ggml_tensor* cache, const CacheLayer& at, int32_t n_heads,
                                       int64_t rows) {
  const size_t es = ggml_element_size(cache);
  const int64_t hd = at.d / n_heads;
  return ggml_view_4d(ctx, cache, hd, rows, n_heads, at.batch, es * at.d, es * hd, es * at.d * at.layer_rows,
                      layer_offset(cache, at));
}

ggml_tensor* store_cache_rows_batched(ggml_context* ctx, ggml_tensor* values, ggml_tensor* cache,
                                      const CacheLayer& at) {
  const size_t es = ggml_element_size(cache);
  // The view keeps a stride of layer_rows between utterances, so rows from n on stay untouched in
  // each; a flat view would spill into them.
  ggml_tensor* dst = ggml_view_3d(ctx, cache, at.d, values->ne[1], at.batch, es * at.d, es * at.d * at.layer_rows,
                                  layer_offset(cache, at));
  return ggml_cpy(ctx, values, dst);
}

ggml_tensor* scatter_cache_rows_batched(ggml_context* ctx, ggml_tensor* values, ggml_tensor* cache,
                                        const CacheLayer& at, ggml_tensor* row_idx) {
  const size_t es = ggml_element_size(cache);
  ggml_tensor* rows = ggml_view_3d(ctx, cache, at.d, at.layer_rows, at.batch, es * at.d, es * at.d * at.layer_rows,
                                   layer_offset(cache, at));
  // The row dimension of 1 makes the utterance the third dimension, so each utterance's values
  // pair with its own index.
  ggml_tensor* src = ggml_reshape_3d(ctx, ggml_cont(ctx, values), at.d, 1, at.batch);
  return ggml_set_rows(ctx, rows, src, row_idx);
}

ggml_tensor* attend_cache(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, ggml_tensor* mask_f16,
                          int32_t n_heads, bool flash) {
  const int64_t d = q->ne[0], n = q->ne[1];
  ggml_tensor* qh = split_heads(ctx, q, n_heads);
  if (flash) qh = ggml_cont(ctx, qh);
  // For d = 512 and 8 heads the head size is 64 and the scale 0.125.
  const float scale = 1.0f / std::sqrt(static_cast<float>(d / n_heads));
  return ggml_reshape_2d(ctx, attention_core(ctx, qh, k, v, mask_f16, scale, flash), d, n);
}

}  // namespace transcribe
