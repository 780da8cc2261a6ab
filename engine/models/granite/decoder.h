#pragma once
// The Granite language model's graphs: a causal decoder with grouped-query attention, rotary
// positions and four scalar multipliers (embedding, attention, residual, logits). Its layer is
// the family's own (granite_nar runs it without a cache and without a mask); the graphs use the
// shared causal-LM key/value cache and the shared attention core.

#include <cstdint>

#include <ggml.h>

#include "engine/decoding/causal_lm.h"
#include "engine/decoding/speech_lm.h"
#include "engine/models/granite/hparams.h"
#include "engine/models/granite/weights.h"

namespace transcribe::granite {

// Where a layer's keys and values go and which cached positions its attention reads.
struct LayerCache {
  const CausalLmKvCache* kv = nullptr;  // null: attend over the layer's own keys and values
  int32_t layer = 0;
  // I64 [tokens, lanes]: the cache rows written; null writes rows 0 .. tokens − 1 of lane 0.
  ggml_tensor* rows = nullptr;
  int32_t n_kv = 0;  // cached positions read (ignored without a row input: the tokens)
};

// One decoder layer over x [D, tokens, lanes]: RMS norm, projections, NeoX rotary positions
// (`positions` I32 [tokens], shared by the lanes, or [tokens · lanes]), attention scaled by the
// attention multiplier with an additive F16 mask ([n_kv, tokens(, 1, lanes)], or null), output
// projection, the gated SiLU feed-forward (through the packed gate/up tensor when `packed_ffn`
// and the layer has one), both residual branches scaled by the residual multiplier.
// `last_only` keeps only the last token after the attention. Null when the cache refuses the
// geometry (logged).
ggml_tensor* decoder_layer(ggml_context* ctx, ggml_cgraph* gf, ggml_tensor* x, const DecoderLayerWeights& w,
                           const DecoderShape& d, ggml_tensor* positions, ggml_tensor* mask, const LayerCache& cache,
                           bool flash, bool packed_ffn, bool last_only = false);

// RMS norm, the output norm, the head and the logits scaling: [D, n] → [V, n]. *normed (when
// given) receives the normed state.
ggml_tensor* decoder_head(ggml_context* ctx, const DecoderWeights& w, const DecoderShape& d, ggml_tensor* x,
                          ggml_tensor** normed = nullptr);

struct PrefillGraph {
  ggml_tensor* input_ids = nullptr;       // "dec.input_ids" I32 [T]
  ggml_tensor* audio = nullptr;           // "dec.audio_features" F32 [D, n_audio]
  ggml_tensor* positions = nullptr;       // "dec.positions" I32 [T]
  ggml_tensor* mask = nullptr;            // "dec.attn_mask" F16 [T, T]
  ggml_tensor* logits = nullptr;          // "dec.logits_raw" F32 [V]
  ggml_tensor* token_emb = nullptr;       // dump tensors
  ggml_tensor* audio_injected = nullptr;
  ggml_tensor* block0 = nullptr;
  ggml_tensor* block_mid = nullptr;
  ggml_tensor* block_last = nullptr;
  ggml_tensor* before_head = nullptr;
  ggml_cgraph* graph = nullptr;
};

// The prompt of T = prefix + n_audio + suffix tokens with the audio rows in place of the
// placeholders, K and V into rows 0 .. T − 1 of the single-lane cache.
PrefillGraph build_prefill(ggml_context* ctx, const GraniteWeights& w, const GraniteHParams& hp,
                           const CausalLmKvCache& kv, int32_t T, int32_t n_audio, int32_t prefix, int32_t suffix,
                           bool flash);

// One token over n_kv cached positions ("step.input_id", "step.position", "step.kv_idx",
// "step.mask", "step.logits", "step.argmax").
speech_lm::Step build_step(ggml_context* ctx, const GraniteWeights& w, const GraniteHParams& hp,
                           const CausalLmKvCache& kv, int32_t n_kv, bool flash);

struct PrefillBatchedGraph {
  ggml_tensor* input_ids = nullptr;  // I32 [T, B]
  ggml_tensor* audio = nullptr;      // F32 [D, T · B]: audio rows at audio slots, zeros elsewhere
  ggml_tensor* keep = nullptr;       // F32 [1, T · B]: 0 at audio slots, 1 elsewhere
  ggml_tensor* positions = nullptr;  // I32 [T]
  ggml_tensor* mask = nullptr;       // F16 [T, T]
  ggml_tensor* rows = nullptr;       // I64 [T, B]
  ggml_tensor* last = nullptr;       // I32 [1, B]: each lane's last prompt row
  ggml_tensor* logits = nullptr;     // F32 [V, B]
  ggml_tensor* argmax = nullptr;     // I32 [B]
  ggml_cgraph* graph = nullptr;
};

// B prompts padded to T over a batched cache (flash attention only).
PrefillBatchedGraph build_prefill_batched(ggml_context* ctx, const GraniteWeights& w, const GraniteHParams& hp,
                                          const CausalLmKvCache& kv, int32_t T, int32_t n_audio_max, int32_t B,
                                          bool flash);

// One token per lane over n_kv positions of a batched cache (flash attention only).
speech_lm::Step build_step_batched(ggml_context* ctx, const GraniteWeights& w, const GraniteHParams& hp,
                                   const CausalLmKvCache& kv, int32_t n_kv, int32_t B, bool flash);

}  // namespace transcribe::granite
