#pragma once
// The voxtral_realtime audio encoder: a causal convolution stem (kernel 3, strides 1 and 2, both
// padded on the left only), sliding-window causal transformer layers (RMS norms, rotary
// positions, gated SiLU feed-forward), a final RMS norm and the stacking projector into the
// decoder's width. Every encoder frame depends only on earlier audio, so the streaming graphs,
// which carry the stem's caches and an encoder key/value cache from one piece of audio to the
// next, give the offline graph's rows.
//
// Builders log and return empty handles (a null graph) on a refused request; callers map that
// to status 4. The host masks are the callers', built with sliding_window_mask.

#include <cstdint>
#include <vector>

#include <ggml.h>

#include "engine/decoding/causal_lm.h"
#include "engine/models/voxtral_realtime/hparams.h"
#include "engine/models/voxtral_realtime/weights.h"

namespace transcribe::voxtral_realtime {

// The offline graph of one utterance (n_batch 1), or of a batch padded to the longest.
struct EncoderGraph {
  ggml_tensor* mel = nullptr;        // F32 [M, T] ([M, T, B] batched): one mel vector per frame
  ggml_tensor* positions = nullptr;  // I32 [T_enc]
  ggml_tensor* mask = nullptr;       // F16 [T_enc, T_enc]
  ggml_tensor* embedder_out = nullptr;  // [D, T_enc] (single only)
  ggml_tensor* enc_out = nullptr;       // [D, T_enc] (single only)
  ggml_tensor* proj_out = nullptr;      // [E, n_audio] ([E, n_audio, B] batched)
  std::vector<ggml_tensor*> blocks;     // each layer's output (single only)
  ggml_cgraph* graph = nullptr;
  int32_t t_enc = 0;
  int32_t n_audio = 0;
  int32_t n_batch = 0;
};

// The streaming stem over n_new_mel new frames.
struct EmbedderChunkGraph {
  ggml_tensor* mel = nullptr;          // F32 [M, n_new_mel]
  ggml_tensor* conv0_cache = nullptr;  // F32 [M, 2]: the two mel frames before the piece
  ggml_tensor* conv1_cache = nullptr;  // F32 [D, 1]: the first convolution's frame before it
  ggml_tensor* out = nullptr;          // [D, n_new_mel / 2]
  ggml_tensor* conv1_next = nullptr;   // [D, 1]: the cache for the next piece
  ggml_cgraph* graph = nullptr;
  int32_t n_frames = 0;  // n_new_mel / 2
};

// The streaming transformer over n_new stem frames, writing their keys and values into the
// encoder cache and reading back a window of it.
struct EncoderChunkGraph {
  ggml_tensor* embed_in = nullptr;   // F32 [D, n_new]
  ggml_tensor* positions = nullptr;  // I32 [n_new]: absolute frame positions
  ggml_tensor* mask = nullptr;       // F16 [read_len, n_new]
  ggml_tensor* proj_out = nullptr;   // [E, n_new / ds]
  ggml_tensor* enc_out = nullptr;    // [D, n_new]
  ggml_cgraph* graph = nullptr;
  int32_t n_new = 0;
  int32_t read_len = 0;
  int32_t n_tokens = 0;
};

// Encoder frames of n_mel_frames mel frames, and audio tokens of those.
int32_t encoder_frames(int32_t n_mel_frames);
int32_t audio_tokens(int32_t n_mel_frames, int32_t ds);

EncoderGraph build_encoder_graph(ggml_context* ctx, const Weights& w, const Hparams& hp, int32_t n_mel_frames,
                                 bool flash);
EncoderGraph build_encoder_graph_batched(ggml_context* ctx, const Weights& w, const Hparams& hp,
                                         int32_t n_mel_frames, int32_t n_batch, bool flash);
EmbedderChunkGraph build_embedder_chunk_graph(ggml_context* ctx, const Weights& w, const Hparams& hp,
                                              int32_t n_new_mel);
EncoderChunkGraph build_encoder_chunk_graph(ggml_context* ctx, const Weights& w, const Hparams& hp,
                                            const CausalLmKvCache& cache, int32_t n_new, int32_t write_slot,
                                            int32_t read_start, int32_t read_len, bool flash);

// The sliding-window mask as F16, one row of n_keys columns per query: 0 where the key's position
// k = key_base + j and the query's q = query_base + i satisfy k <= q and q - k < window, minus
// infinity elsewhere.
std::vector<ggml_fp16_t> sliding_window_mask(int32_t n_keys, int32_t n_queries, int64_t key_base, int64_t query_base,
                                             int32_t window);

}  // namespace transcribe::voxtral_realtime
