#pragma once
// The decoder's key/value caches and the encoder output holder of a whisper session. Both live
// on one back end, are kept across runs and are made again only when a size changes.
//
// Layout: every cache is one 1-D tensor. Layer l's rows of a self cache start at element
// D·(l·C), of a cross cache at D·(l·Xp); row i holds token i's D values. The cross caches of a
// single utterance are rounded up to a multiple of 256 rows (Xp), so windows of slightly
// different length reuse them; the batched caches hold B utterances one after another and are
// not rounded.

#include <cstdint>

#include <ggml-backend.h>
#include <ggml-cpp.h>

namespace transcribe::whisper {

// Cross-cache rows are a multiple of this for a single utterance.
inline constexpr int32_t kCrossRowAlign = 256;

struct WhisperKvCache {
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
