#pragma once
// Lock-step greedy decoding of a batch of rows over a family's step graph. Every row feeds one
// token per step; the graph answers one token per row; the driver appends, stops finished rows
// (end token, repetition, budget) and grows the key/value window by doubling.

#include <cstdint>
#include <functional>
#include <vector>

#include <ggml-backend.h>
#include <ggml.h>

#include "engine/core/model.h"
#include "engine/decoding/repetition_guard.h"

namespace transcribe {

// The step graph's handles, filled by the step callback.
struct EncDecStepIO {
  ggml_tensor* tokens = nullptr;     // I32 [B]: input token per row
  ggml_tensor* positions = nullptr;  // I32 [B]
  ggml_tensor* positions_i64 = nullptr;  // I64 [B]: the same positions (row indices for SET_ROWS)
  ggml_tensor* mask = nullptr;       // F16 [capacity, B]: 0 visible, -inf hidden
  ggml_tensor* out_tokens = nullptr;  // I32 [B]: the token the graph chose per row
  ggml_cgraph* graph = nullptr;
  ggml_tensor* logits = nullptr;  // F32 [V, B], optional: what batched_decode_causal dumps per step
};

// With the engine's dumps on, writes a decode step's logits (marked as an output when its graph
// was built) as "<tensor name>.<step>", the steps counted from 1 after the prompt pass (whose own
// logits chose the first token): [V] for one row, [B, V] for lock-step rows. Nothing when
// dumping is off. The causal decoders' step loops call it after every step.
void dump_step_logits(const ggml_tensor* logits, int32_t step);

// Builds (or rebuilds) the step graph for `capacity` key/value positions and fills `io`;
// keeps whatever the decoder cached. TRANSCRIBE_ERR_OUT_OF_MEMORY when the graph cannot be
// allocated.
using EncDecStepFn = std::function<transcribe_status(int32_t capacity, EncDecStepIO& io)>;

// The lock-step machinery under batched_decode, for drivers that choose the next tokens
// themselves: every step feeds one token per row at one shared position, opens that key
// column in every row's mask and computes. The key window starts at a capacity and doubles,
// up to `kv_limit`, when a position reaches it; the mask then keeps the earlier columns open
// and `step` rebuilds the graph. Callers keep positions below `kv_limit`.
class LockstepSteps {
 public:
  // `session`, when `sched` is its scheduler: a step graph that outgrows that scheduler gets a new
  // one (allocate_graph), which the steps then compute on.
  LockstepSteps(ggml_backend_sched_t sched, const EncDecStepFn& step, int32_t batch, int32_t kv_limit,
                const transcribe_session* session = nullptr);

  // Builds the step graph for `capacity` key positions, every key hidden: the start of a
  // decode (again for a new attempt over the same caches).
  transcribe_status start(int32_t capacity);
  // Position `pos` with tokens[b] for each of the batch's rows.
  transcribe_status run(int32_t pos, const int32_t* tokens);

  const EncDecStepIO& io() const { return io_; }
  int32_t steps() const { return steps_; }

 private:
  transcribe_status grow_for(int32_t pos);
  transcribe_status rebuild();

  ggml_backend_sched_t sched_;
  const transcribe_session* session_;  // null unless sched_ is its scheduler
  const EncDecStepFn& step_;
  int32_t batch_;
  int32_t kv_limit_;
  int32_t capacity_ = 0;
  int32_t steps_ = 0;
  EncDecStepIO io_;
  std::vector<ggml_fp16_t> mask_;  // [capacity, batch]
  std::vector<int32_t> pos32_;
  std::vector<int64_t> pos64_;
};

// Decodes `batch` rows that all start with `prompt`. Each active row receives at most
// `max_new_tokens` tokens (one from the last prompt step, one per generation step) appended to
// outputs[row]; decoding also stops at position `kv_limit`. `active` holds one byte per row
// (0: skip; null: every row takes part). Callers guarantee 1 <= prompt.size() < kv_limit and initial_capacity >= 1.
// On success `n_steps` (if given) holds the computed steps and `stop_reasons` (if given) one
// StopReason per row. Returns 13 when the session's abort callback asks to stop, 7 or the
// callback's status when the step graph cannot be (re)built, 8 when a step fails to compute.
transcribe_status batched_decode(transcribe_session* session, ggml_backend_sched_t sched, const EncDecStepFn& step,
                                 const std::vector<int32_t>& prompt, int32_t initial_capacity,
                                 int32_t max_new_tokens, int32_t kv_limit, int32_t eos_id, int32_t batch,
                                 const uint8_t* active, std::vector<std::vector<int32_t>>& outputs,
                                 int32_t* n_steps = nullptr, std::vector<uint8_t>* stop_reasons = nullptr);

}  // namespace transcribe
