#pragma once
// Shared machinery of the causal-LM decoders (pre-norm RMS layers, grouped-query attention with
// rotary positions, gated SiLU feed-forward): the self-attention key/value cache, chunked
// prefill helpers, per-layer graph builders, gate/up packing and the lock-step greedy decode.
//
// The families own the model-level graph (embeddings, layer loop, final norm, head, argmax).

#include <cstdint>
#include <vector>

#include <ggml-cpp.h>

#include "engine/core/model.h"
#include "engine/decoding/batched_decode.h"

namespace transcribe {

// K and V of every layer and lane in one backend allocation. Element (layer l, lane s,
// position p, component c) lives at ((l · n_seq + s) · capacity + p) · kv_width + c.
struct CausalLmKvCache {
  ggml_tensor* k = nullptr;  // "kv_self_k" ("kv_self_k_batched"), 1-D, F32 or F16
  ggml_tensor* v = nullptr;
  ggml_context_ptr ctx;  // metadata only
  ggml_backend_buffer_ptr buffer;
  int32_t capacity = 0;  // positions per lane and layer
  int32_t n_past = 0;    // positions written (kept by the caller)
  int32_t n_cached = 0;  // a second counter the caller keeps alongside n_past
  int32_t n_seq = 1;     // lanes; 1 for the growable single-lane cache

  // Frees the buffer and context (as destruction does); capacity and n_seq keep their values.
  // Safe to repeat.
  void release();
};

struct CausalLmHparams {
  int32_t n_head = 0;
  int32_t n_head_kv = 0;
  int32_t head_dim = 0;
  int32_t rope_n_ctx_orig = 0;
  float rms_eps = 1e-6f;
  float rope_freq_base = 10000.0f;
};

// No projection biases. Optional members may be null.
struct CausalLmLayerWeights {
  ggml_tensor* attn_norm = nullptr;  // [hidden]
  ggml_tensor* ffn_norm = nullptr;   // [hidden]
  ggml_tensor* wq = nullptr;         // [hidden, n_head · head_dim]
  ggml_tensor* wk = nullptr;         // [hidden, n_head_kv · head_dim]
  ggml_tensor* wv = nullptr;
  ggml_tensor* wo = nullptr;          // [n_head · head_dim, hidden]
  ggml_tensor* q_norm = nullptr;      // [head_dim], optional
  ggml_tensor* k_norm = nullptr;      // [head_dim], optional
  ggml_tensor* ffn_gate_up = nullptr;  // [hidden, 2 · intermediate], gate rows first
  ggml_tensor* ffn_down = nullptr;     // [intermediate, hidden]
  ggml_tensor* ffn_norm_extra = nullptr;  // [hidden], optional extra multiplicative norm
};

// Owns the packed gate-up tensors.
struct PackedWeights {
  ggml_context_ptr ctx;
  ggml_backend_buffer_ptr buffer;
  void release();
};

struct PackGateUpEntry {
  ggml_tensor* gate = nullptr;  // [hidden, intermediate]
  ggml_tensor* up = nullptr;
  ggml_tensor** packed = nullptr;  // receives the [hidden, 2 · intermediate] tensor
};

// Flag bits of the layer builders.
inline constexpr uint64_t kCausalFlash = 1;             // fused flash attention
inline constexpr uint64_t kCausalLastTokenOnly = 1u << 8;  // build_prefill: keep only the last token
// build_prefill, build_verify, build_prefill_batched: the mask hides from every query the keys
// past its own (the last n_tokens of the view), so a long prompt's attention leaves them out.
inline constexpr uint64_t kCausalPromptMask = 1u << 9;
inline uint64_t causal_lane_flag(int32_t lane) { return static_cast<uint64_t>(static_cast<uint32_t>(lane)) << 32; }

namespace causal_lm {

// kv_type 0 = F32, 1 = F16. kv_width = width_a · width_b. False (logged) on failure; the cache is
// then empty.
bool kv_init(CausalLmKvCache& cache, ggml_backend_t backend, int32_t capacity, int32_t width_a, int32_t width_b,
             int32_t n_layers, int32_t kv_type);
bool kv_init_batched(CausalLmKvCache& cache, ggml_backend_t backend, int32_t capacity, int32_t width_a,
                     int32_t width_b, int32_t n_layers, int32_t n_seq, int32_t kv_type);
// Extends a single-lane cache, keeping min(capacity, n_past) positions of every layer. False
// (cache unchanged) for a batched or empty cache, a capacity that does not grow, or a failed
// allocation.
bool kv_grow(CausalLmKvCache& cache, ggml_backend_t backend, int32_t new_capacity, int32_t width_a, int32_t width_b,
             int32_t n_layers);

// Row i of the [max_n_kv, T_chunk] F16 mask opens columns 0 .. n_past + i. False (logged) on a
// bad geometry.
bool prefill_mask(ggml_fp16_t* mask, int32_t max_n_kv, int32_t t_chunk, int32_t n_past);

// Tests: while `rows` > 0, the layers run a prompt's feed-forward in pieces of at most `rows`
// rows, so that a small model's prompt is cut as a long one is (0 restores the built-in size).
void feed_forward_pieces_for_tests(int64_t rows);
struct ScopedFeedForwardPieces {
  explicit ScopedFeedForwardPieces(int64_t rows) { feed_forward_pieces_for_tests(rows); }
  ~ScopedFeedForwardPieces() { feed_forward_pieces_for_tests(0); }
  ScopedFeedForwardPieces(const ScopedFeedForwardPieces&) = delete;
  ScopedFeedForwardPieces& operator=(const ScopedFeedForwardPieces&) = delete;
};

// Layer builders. x is [hidden, tokens] ([hidden, n_seq] / [hidden, tokens, n_seq] for the
// batched forms). Masks are F16 [n_kv, tokens(, 1, n_seq)]; positions I32 (one per token and
// lane); row indices I64 (cache positions written, [tokens(, n_seq)]). Null on a refused
// configuration. Cache writes are added to `gf` before the attention that reads them.
ggml_tensor* build_prefill(ggml_context* ctx, ggml_cgraph* gf, ggml_tensor* x, const CausalLmLayerWeights& w,
                           const CausalLmHparams& hp, const CausalLmKvCache& cache, int32_t il, int32_t n_tokens,
                           ggml_tensor* mask, ggml_tensor* positions, uint64_t flags, int32_t n_lanes);
ggml_tensor* build_step(ggml_context* ctx, ggml_cgraph* gf, ggml_tensor* x, const CausalLmLayerWeights& w,
                        const CausalLmHparams& hp, const CausalLmKvCache& cache, int32_t il, int32_t n_kv,
                        ggml_tensor* mask, ggml_tensor* positions, ggml_tensor* row_idx, uint64_t flags);
ggml_tensor* build_verify(ggml_context* ctx, ggml_cgraph* gf, ggml_tensor* x, const CausalLmLayerWeights& w,
                          const CausalLmHparams& hp, const CausalLmKvCache& cache, int32_t il, int32_t n_tokens,
                          int32_t n_kv, ggml_tensor* mask, ggml_tensor* positions, ggml_tensor* row_idx,
                          uint64_t flags);
ggml_tensor* build_step_batched(ggml_context* ctx, ggml_cgraph* gf, ggml_tensor* x, const CausalLmLayerWeights& w,
                                const CausalLmHparams& hp, const CausalLmKvCache& cache, int32_t il, int32_t n_kv,
                                int32_t n_seq, ggml_tensor* mask, ggml_tensor* positions, ggml_tensor* row_idx,
                                uint64_t flags);
ggml_tensor* build_prefill_batched(ggml_context* ctx, ggml_cgraph* gf, ggml_tensor* x, const CausalLmLayerWeights& w,
                                   const CausalLmHparams& hp, const CausalLmKvCache& cache, int32_t il,
                                   int32_t n_tokens, int32_t n_seq, ggml_tensor* mask, ggml_tensor* positions,
                                   ggml_tensor* row_idx, uint64_t flags);

}  // namespace causal_lm

// Capacity for n_tokens positions: 1024, 2048 or 4096, beyond that a multiple of 4096; never
// above `limit` (limit <= 0 gives 0).
int32_t kv_capacity_for(int32_t n_tokens, int32_t limit);

// TRANSCRIBE_PREFILL_CHUNK (1..32768, read once per process), else 2048.
int32_t prefill_chunk_size();
// The parsing rule of prefill_chunk_size for one value (null or empty: 2048), warning on a bad one.
int32_t prefill_chunk_size_from(const char* value);

// Packs each entry's gate and up weights into one [hidden, 2 · intermediate] tensor on `backend`
// (gate rows first). Loaded weights are copied; weights not yet allocated (called before the
// model's buffer is made) get the packed tensor's halves as their own storage, which the file's
// bytes then fill, so the model holds them once. Returns 0, 4 (bad arguments or sizes, or an
// entry with one half loaded and the other not) or 7 (allocation), logged with `family` as prefix.
transcribe_status pack_gate_up(ggml_backend_t backend, int32_t hidden, int32_t intermediate,
                               const std::vector<PackGateUpEntry>& entries, PackedWeights& out, const char* family);

// Start of one lane of batched_decode_causal.
struct CausalLaneStart {
  int32_t last_token = 0;  // fed at the first step
  int32_t n_past = 0;      // position of that first step
  bool active = true;
};

struct CausalDecodeTiming {
  int32_t n_computes = 0;
  int64_t elapsed_us = 0;
};

// What a family may add to batched_decode_causal; everything off by default.
struct CausalDecodeHooks {
  // Called before each step's inputs are computed with every lane's position (a done lane's
  // too), for inputs of the family's own step graph (an audio row per lane and position).
  void (*before_step)(void* user, const int32_t* positions, int32_t n_seq) = nullptr;
  void* user = nullptr;
  // Off: no repetition guard, neither the stop nor the trim at a budget stop.
  bool repetition_guard = true;
  // Per lane: a position at which the lane stops (where its input ends), below max_n_kv; null or
  // a value of 0 or less: max_n_kv only.
  const int32_t* limits = nullptr;
};

// Greedy lock-step decoding of n_seq lanes over the caller's step graph (`io`: tokens I32,
// positions I32, row indices I64 in positions_i64, mask F16 [max_n_kv, n_seq], out_tokens I32).
// Each taking-part lane stops at eos_id, on repetition, at max_new_tokens tokens in its vector
// or at position max_n_kv (or its limit). Returns 0, 13 (abort) or 8 (compute failure).
transcribe_status batched_decode_causal(transcribe_session* session, ggml_backend_sched_t sched,
                                        const EncDecStepIO& io, int32_t n_seq, int32_t max_n_kv, int32_t eos_id,
                                        int32_t max_new_tokens, const std::vector<CausalLaneStart>& start,
                                        std::vector<std::vector<int32_t>>& tokens, CausalDecodeTiming* timing,
                                        std::vector<uint8_t>* stop_reasons, const CausalDecodeHooks* hooks = nullptr);

}  // namespace transcribe
