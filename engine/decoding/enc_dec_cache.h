#pragma once
// The key/value caches of an encoder-decoder family's decoder, and the graph pieces that read and
// write them: the self caches grow by one row per decoded token, the cross caches hold the
// encoder's keys and values of one window, computed once per window.
//
// Layout: every cache is one 1-D tensor. Layer l's rows of a self cache start at element
// D·(l·C), of a cross cache at D·(l·Xp); row i holds token i's D values. A batched cache holds
// per layer a block [D, rows, B]: the B utterances' rows one after another.

#include <cstdint>

#include <ggml-backend.h>
#include <ggml-cpp.h>
#include <ggml.h>

namespace transcribe {

struct EncDecKvCache {
  ggml_context_ptr ctx;
  ggml_backend_buffer_ptr buffer;
  ggml_tensor* self_k = nullptr;
  ggml_tensor* self_v = nullptr;
  ggml_tensor* cross_k = nullptr;
  ggml_tensor* cross_v = nullptr;
  int32_t n_ctx = 0;
  int32_t batch = 0;
  int32_t n_past = 0;         // tokens whose keys and values the self caches hold
  int32_t n_past_prompt = 0;  // of them, the prompt's
  int32_t n_cross = 0;        // encoder frames of the cross caches
  int32_t n_cross_pad = 0;    // rows per layer of the cross caches
  bool cross_filled = false;

  bool empty() const { return ctx == nullptr; }
  void reset();
};

struct EncDecCacheShape {
  int32_t n_ctx = 0;        // self-cache rows per layer
  int32_t n_cross = 0;      // encoder frames
  int32_t n_cross_pad = 0;  // cross-cache rows per layer, at least n_cross
  int32_t d_model = 0;
  int32_t n_layers = 0;
  int32_t batch = 1;
  ggml_type type = GGML_TYPE_F16;  // F32 or F16
};

// The tensors' names and the prefix of the error lines.
struct EncDecCacheNames {
  const char* self_k;
  const char* self_v;
  const char* cross_k;
  const char* cross_v;
  const char* label;
};

// Zeroed caches on `backend`. False after one error line, the cache then empty.
bool enc_dec_cache_init(EncDecKvCache* cache, ggml_backend_t backend, const EncDecCacheShape& shape,
                        const EncDecCacheNames& names);

// Where a layer's rows sit in a 1-D cache: layer `layer` of `layer_rows` rows of `d` values for
// each of `batch` utterances.
struct CacheLayer {
  int64_t d = 0;
  int64_t layer = 0;
  int64_t layer_rows = 0;
  int64_t batch = 1;
};

// Rows [0, rows) of the layer as heads [d / H, rows, H], ready for attention_core.
ggml_tensor* cache_layer_heads(ggml_context* ctx, ggml_tensor* cache, const CacheLayer& at, int32_t n_heads,
                               int64_t rows);

// Copies values [d, n] into rows [first, first + n) of the layer.
ggml_tensor* store_cache_rows(ggml_context* ctx, ggml_tensor* values, ggml_tensor* cache, const CacheLayer& at,
                              int64_t first);

// Writes values [d, n] into the layer's rows named by the I64 indices [n], so one graph serves
// every position.
ggml_tensor* scatter_cache_rows(ggml_context* ctx, ggml_tensor* values, ggml_tensor* cache, const CacheLayer& at,
                                ggml_tensor* row_idx);

// The batched forms, one token per utterance: heads [d / H, rows, H, B] of every utterance's
// rows [0, rows); values [d, n, B] copied to rows [0, n) of each utterance; values [d, B]
// scattered to each utterance's row named by the I64 indices [1, B].
ggml_tensor* cache_layer_heads_batched(ggml_context* ctx, ggml_tensor* cache, const CacheLayer& at, int32_t n_heads,
                                       int64_t rows);
ggml_tensor* store_cache_rows_batched(ggml_context* ctx, ggml_tensor* values, ggml_tensor* cache,
                                      const CacheLayer& at);
ggml_tensor* scatter_cache_rows_batched(ggml_context* ctx, ggml_tensor* values, ggml_tensor* cache,
                                        const CacheLayer& at, ggml_tensor* row_idx);

// Attention of queries [d, n] over cached heads k, v [d / H, m, H] with scale 1/sqrt(d / H) and an
// additive F16 mask [m, n] or null. Returns [d, n], before the output projection.
ggml_tensor* attend_cache(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, ggml_tensor* mask_f16,
                          int32_t n_heads, bool flash);

}  // namespace transcribe
