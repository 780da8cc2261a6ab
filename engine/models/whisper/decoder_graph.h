#pragma once
// The whisper decoder graphs. This one has no cache: it reads the whole token sequence and the
// encoder output at once (language detection runs it on one token).

#include <cstdint>
#include <vector>

#include <ggml.h>

#include "engine/models/whisper/hparams.h"
#include "engine/models/whisper/kv_cache.h"
#include "engine/models/whisper/weights.h"

namespace transcribe::whisper {

// A masked attention entry of the F32 masks; F16 step masks use −infinity instead.
inline constexpr float kMaskedOut = -1e9f;

struct WhisperDecoderGraph {
  ggml_cgraph* graph = nullptr;
  ggml_tensor* token_ids = nullptr;    // "dec.token_ids" I32 [n]
  ggml_tensor* encoder_out = nullptr;  // "dec.encoder_out" F32 [d, T]
  ggml_tensor* causal_mask = nullptr;  // "dec.causal_mask" F32 [n, n], only for n ≥ 2
  ggml_tensor* embed = nullptr;        // "dec.embed_sum"
  std::vector<ggml_tensor*> blocks;    // "dec.block.%d.out"
  ggml_tensor* logits_raw = nullptr;   // "dec.logits_raw" [V, n]
  ggml_tensor* logits = nullptr;       // "dec.logits" [V, n] log-probabilities; null when refused
};

struct DecoderGraphOptions {
  int32_t n_tokens = 0;
  int32_t n_enc_frames = 0;  // T
  bool flash = true;
};

WhisperDecoderGraph build_decoder_graph(ggml_context* ctx, const WhisperWeights& w, const WhisperHParams& hp,
                                        const DecoderGraphOptions& options);

// Fills the cross caches from an encoder output [d, T]: per decoder layer its K and V rows.
struct WhisperCrossKvGraph {
  ggml_cgraph* graph = nullptr;
  ggml_tensor* encoder_out = nullptr;  // "dec.encoder_out", a view of the given tensor; null when refused
};
WhisperCrossKvGraph build_cross_kv_graph(ggml_context* ctx, const WhisperWeights& w, const WhisperHParams& hp,
                                         const WhisperKvCache& cache, ggml_tensor* encoder_out, int32_t n_enc_frames);

// The decoder over n new tokens after n_past cached ones: their keys and values go into the
// self caches, the cross caches must hold the window's encoder frames.
struct WhisperDecoderKvGraph {
  ggml_cgraph* graph = nullptr;
  ggml_tensor* token_ids = nullptr;    // "dec.token_ids" I32 [n]
  ggml_tensor* pos_ids = nullptr;      // "dec.pos_ids" I32 [n]
  ggml_tensor* causal_mask = nullptr;  // "dec.causal_mask" F32 [Kp, n] when n > 1 or Kp > n_past + n
  ggml_tensor* cross_mask = nullptr;   // "dec.cross_mask" F32 [Xp, n] when T < Xp
  int32_t n_kv_attended = 0;           // Kp
  ggml_tensor* logits_raw = nullptr;   // "dec.logits_raw" [V, n]; null when refused
  ggml_tensor* logits = nullptr;       // "dec.logits" [V, n], unless only raw logits were asked for
  // The stages a developer dump shows: embeddings, their sum, each block's output, the input
  // of the head.
  ggml_tensor* token_emb = nullptr;
  ggml_tensor* pos_emb = nullptr;
  ggml_tensor* embed_sum = nullptr;
  std::vector<ggml_tensor*> blocks;
  ggml_tensor* out_before_head = nullptr;
};

// Bit 0 of the flags: raw logits only; bits 8–15: flash attention.
inline constexpr uint32_t kDecoderRawLogitsOnly = 1u;
inline constexpr uint32_t decoder_flash_flag(bool flash) { return flash ? 1u << 8 : 0u; }

struct DecoderKvGraphOptions {
  int32_t n_tokens = 0;
  int32_t n_past = 0;
  int32_t n_enc_frames = 0;  // T
  int32_t kv_pad = 1;        // ≥ 2: attend over n_past + n rounded up to a multiple of it
  uint32_t flags = 0;
};

WhisperDecoderKvGraph build_decoder_kv_graph(ggml_context* ctx, const WhisperWeights& w, const WhisperHParams& hp,
                                             const WhisperKvCache& cache, const DecoderKvGraphOptions& options);

// The one-token decoder, built once per window and run for every step: the token, its position,
// its cache row and the attention mask are inputs, so nothing is rebuilt or reallocated per token.
// The scheduler may reuse an input's memory once the graph has read it: upload every input
// before each computation.
struct WhisperStepGraph {
  ggml_cgraph* graph = nullptr;
  ggml_tensor* token_id = nullptr;    // "step.token_id" I32 [1]
  ggml_tensor* pos_id = nullptr;      // "step.pos_id" I32 [1]
  ggml_tensor* kv_idx = nullptr;      // "step.kv_idx" I64 [1]: the self-cache row the step writes
  ggml_tensor* mask = nullptr;        // "step.mask" F16 [max_n_kv, 1], see step_mask_values
  ggml_tensor* cross_mask = nullptr;  // "step.cross_mask" F32 [Xp, 1] when T < Xp
  ggml_tensor* logits_raw = nullptr;  // "step.logits_raw" [V, 1]; null when refused
};

struct StepGraphOptions {
  int32_t max_n_kv = 0;      // cache rows the step attends over (≤ the cache's n_ctx)
  int32_t n_enc_frames = 0;  // T
  bool flash = true;
};

WhisperStepGraph build_step_graph(ggml_context* ctx, const WhisperWeights& w, const WhisperHParams& hp,
                                  const WhisperKvCache& cache, const StepGraphOptions& options);

// One step of B utterances decoded side by side in the batched caches, one token each. Fused
// attention only.
struct WhisperBatchedStepGraph {
  ggml_cgraph* graph = nullptr;
  ggml_tensor* token_ids = nullptr;   // "step.token_ids" I32 [B]
  ggml_tensor* pos_ids = nullptr;     // "step.pos_ids" I32 [B]
  ggml_tensor* kv_idx = nullptr;      // "step.kv_idx" I64 [1, B]: each utterance's self-cache row
  ggml_tensor* self_mask = nullptr;   // "step.self_mask" F16 [span, 1, 1, B]
  ggml_tensor* cross_mask = nullptr;  // "step.cross_mask" F16 [X, 1, 1, B]: each utterance's frames
  ggml_tensor* logits_raw = nullptr;  // "step.logits_raw_b" [V, B]; null when refused
};

struct BatchedStepGraphOptions {
  int32_t span = 0;       // self-cache rows attended (≤ the cache's n_ctx)
  int32_t max_frames = 0;  // T_max, the longest utterance's encoder frames
  int32_t batch = 0;
  bool flash = true;
};

WhisperBatchedStepGraph build_step_graph_batched(ggml_context* ctx, const WhisperWeights& w, const WhisperHParams& hp,
                                                 const WhisperKvCache& cache, const BatchedStepGraphOptions& options);

// Fills the batched cross caches from the encoder outputs of B utterances, "dec.encoder_out"
// F32 [d, T_max, B] (shorter utterances padded; the cross mask hides the padding).
struct WhisperBatchedCrossKvGraph {
  ggml_cgraph* graph = nullptr;
  ggml_tensor* encoder_out = nullptr;  // null when refused
};
WhisperBatchedCrossKvGraph build_cross_kv_graph_batched(ggml_context* ctx, const WhisperWeights& w,
                                                        const WhisperHParams& hp, const WhisperKvCache& cache,
                                                        int32_t max_frames, int32_t batch);

// The step mask [max_n_kv] of the token at position `pos`: keys 0 .. pos open, the rest −infinity.
std::vector<ggml_fp16_t> step_mask_values(int32_t pos, int32_t max_n_kv);

// The cross mask [Xp, n] as row-major host floats: the first T keys open.
std::vector<float> cross_mask_values(int32_t n_tokens, int32_t n_enc_frames, int32_t n_cross_pad);

// An additive [n_kv, n] mask as row-major host floats: query i sees keys 0 .. n_past + i.
std::vector<float> causal_mask_values(int32_t n_tokens, int32_t n_past, int32_t n_kv);

}  // namespace transcribe::whisper
