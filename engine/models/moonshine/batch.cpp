/*
 * Decodes several encoded utterances together, one token per utterance and step, on a key-value
 * cache shared by the batch. The cache is fitted to the batch first, then the encoder rows are
 * projected into its cross-attention part, and only then does the token loop run, on step graphs
 * built on demand. Utterances that were not encoded keep a slot, so indexes stay aligned with the
 * input, but they start out inactive.
 */
#include "engine/models/moonshine/batch.h"

#include <algorithm>
#include <cmath>

#include "engine/core/log.h"
#include "engine/decoding/batched_decode.h"
#include "engine/models/moonshine/encoder.h"
#include "engine/models/moonshine/model.h"
#include "engine/models/moonshine/step.h"

namespace transcribe::moonshine {
namespace {

constexpr size_t kLockStepCrossContextBytes = size_t{8} << 20;
constexpr size_t kLockStepStepContextBytes = size_t{16} << 20;

// Mask values are added to the attention scores before the softmax: minus infinity gives a
// position the weight 0, and 0 leaves its score unchanged.
const ggml_fp16_t kLockStepHidden = ggml_fp32_to_fp16(-INFINITY);
const ggml_fp16_t kLockStepVisible = ggml_fp32_to_fp16(0.0f);

// Keeps the session's cache when its shape fits the batch (cleared, positions back to 0),
// otherwise makes a batched one.
bool ensure_batched_cache(MoonshineSession* s, const LockStepBatch& batch, int32_t D, int32_t T_max, int32_t B) {
  MoonshineKvCache& kv = s->kv;
  // Batch size, encoder length and context length must all be equal; a larger cache is not reused
  // for a smaller batch.
  if (kv.buffer != nullptr && kv.batch == B && kv.n_cross == T_max && kv.n_ctx == batch.n_ctx) {
    ggml_backend_buffer_clear(kv.buffer.get(), 0);
    kv.n_past = kv.n_past_copy = 0;
    // The old projections belong to other audio, so the cache counts as unfilled until
    // project_batch_memory has succeeded.
    kv.cross_filled = false;
    return true;
  }
  // The old cache is freed before the new one is made, so the two do not take up memory at the
  // same time.
  kv.release();
  const ggml_type type = s->kv_type == 2 ? GGML_TYPE_F16 : GGML_TYPE_F32;
  return kv_init_batched(&kv, s->backends.primary, batch.n_ctx, T_max, D,
                         static_cast<int32_t>(batch.spec->layers->size()), B, type);
}

transcribe_status project_batch_memory(MoonshineSession* s, const LockStepBatch& batch,
                                       const std::vector<BatchMemory>& items, int32_t D, int32_t T_max) {
  const int32_t B = static_cast<int32_t>(items.size());
  transcribe_status st = new_compute_context(s, kLockStepCrossContextBytes, *batch.cross_steps);
  if (st != TRANSCRIBE_OK) return st;
  CrossKvGraph cg =
      cross_kv_graph(s->compute_ctx.get(), *batch.spec->layers, D, s->kv, T_max, B, batch.memory_name);
  if (cg.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  if ((st = allocate_graph(s, cg.graph, *batch.cross_steps)) != TRANSCRIBE_OK) return st;
  // Each utterance's rows open its slot; zeros pad it to T_max.
  std::vector<float> host(static_cast<size_t>(D) * T_max * B, 0.0f);
  // Slots are D * T_max floats apart: with D = 288 and T_max = 40, utterance 2 starts at 2 * 288 *
  // 40 = 23040. An utterance that was not encoded leaves its slot at zero.
  for (int32_t b = 0; b < B; ++b) {
    const BatchMemory& it = items[static_cast<size_t>(b)];
    if (it.encoded) std::copy(it.rows.begin(), it.rows.end(), host.begin() + static_cast<ptrdiff_t>(b) * D * T_max);
  }
  ggml_backend_tensor_set(cg.encoder_out, host.data(), 0, host.size() * sizeof(float));
  int64_t unused_us = 0;
  // Any compute failure is reported as a backend error, whatever status the helper gave. The time
  // measured is not passed on.
  if (compute_graph(s, cg.graph, *batch.cross_steps, &unused_us) != TRANSCRIBE_OK) return TRANSCRIBE_ERR_BACKEND;
  s->kv.cross_filled = true;
  return TRANSCRIBE_OK;
}

}  // namespace

// The largest power of two that is not above n_ctx, at most 64. For 48 the loop goes 1, 2, 4, 8,
// 16, 32 and stops because 64 is too large, so the result is 32. Values below 2 give 1.
int32_t initial_batch_window(int32_t n_ctx) {
  if (n_ctx >= 64) return 64;
  int32_t w = 1;
  while (w * 2 <= n_ctx) w *= 2;
  return w;
}

transcribe_status decode_in_lock_step(MoonshineSession* s, const LockStepBatch& batch,
                                      const std::vector<BatchMemory>& items, LockStepOutcome* out) {
  const DecoderSpec& spec = *batch.spec;
  const int32_t B = static_cast<int32_t>(items.size()), D = spec.n_heads * spec.head_dim;
  int32_t T_max = 0;
  // Only encoded utterances count, so a batch without one leaves T_max at 0 and is refused just
  // below.
  for (const BatchMemory& it : items) T_max = std::max(T_max, it.encoded ? it.T : 0);
  if (B < 1 || T_max < 1 || batch.n_ctx < 2 || batch.max_tokens < 1) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  if (!ensure_batched_cache(s, batch, D, T_max, B)) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "%s", batch.cache_failure);
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  transcribe_status st = project_batch_memory(s, batch, items, D, T_max);
  if (st != TRANSCRIBE_OK) return st;
  // A frame past an utterance's own end is padding; an utterance that was not encoded sees one
  // frame of zeros so its rows stay finite.
  std::vector<ggml_fp16_t> cross_mask(static_cast<size_t>(T_max) * B, kLockStepHidden);
  // Stays 0 for an utterance that was not encoded, although its mask shows one frame.
  s->batch_t_enc.assign(static_cast<size_t>(B), 0);
  for (int32_t b = 0; b < B; ++b) {
    const BatchMemory& it = items[static_cast<size_t>(b)];
    // With T_max = 50, an utterance of 30 frames sees 0 to 29 and has 30 to 49 hidden. A row
    // hidden throughout would make the softmax divide zero by zero, hence the one visible frame.
    const int32_t visible = it.encoded ? std::min(it.T, T_max) : 1;
    for (int32_t t = 0; t < visible; ++t) cross_mask[static_cast<size_t>(b) * T_max + t] = kLockStepVisible;
    if (it.encoded) s->batch_t_enc[static_cast<size_t>(b)] = visible;
  }
  // Called again each time the window doubles: the cache keeps its rows, only the graph that
  // reads them grows.
  auto build_batch_step = [&](int32_t window, EncDecStepIO& io) -> transcribe_status {
    transcribe_status sst = new_compute_context(s, kLockStepStepContextBytes, *batch.step_steps);
    if (sst != TRANSCRIBE_OK) return sst;
    StepGraph sg = build_step_graph_batched(s->compute_ctx.get(), spec, s->kv, window, T_max, B);
    if (sg.graph == nullptr || sg.argmax == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
    if ((sst = allocate_graph(s, sg.graph, *batch.step_steps)) != TRANSCRIBE_OK) return sst;
    // The mask is an input of the graph just allocated, so it is uploaded again with every
    // rebuild.
    ggml_backend_tensor_set(sg.cross_mask, cross_mask.data(), 0, cross_mask.size() * sizeof(ggml_fp16_t));
    // A rebuild replaces the context that held the earlier graph, so every handle in io has to be
    // set anew.
    io.tokens = sg.token_ids;
    io.positions = sg.pos_ids;
    io.positions_i64 = sg.kv_idx;
    io.mask = sg.self_mask;
    io.out_tokens = sg.argmax;
    io.graph = sg.graph;
    // After decoding this holds the size of the last window that was built.
    out->window = window;
    return TRANSCRIBE_OK;
  };
  std::vector<uint8_t> active(static_cast<size_t>(B));
  // Inactive from the start, an utterance without encoder output takes part in the graph only as a
  // filler row.
  for (int32_t b = 0; b < B; ++b) active[static_cast<size_t>(b)] = items[static_cast<size_t>(b)].encoded ? 1 : 0;
  out->tokens.assign(static_cast<size_t>(B), {});
  out->stops.clear();
  // Every position of the cache holds one token: n_ctx bounds both the tokens and the window.
  return batched_decode(s, s->sched.get(), build_batch_step, {batch.start_token},
                        std::min(batch.initial_window, batch.n_ctx), std::min(batch.max_tokens, batch.n_ctx),
                        batch.n_ctx, batch.eos_token, B,
                        active.data(), out->tokens, nullptr, &out->stops);
}

}  // namespace transcribe::moonshine
