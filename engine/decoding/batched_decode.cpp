#include "engine/decoding/batched_decode.h"

#include <cmath>

#include "engine/core/log.h"
#include "engine/decoding/batch_helpers.h"

namespace transcribe {

namespace {

const ggml_fp16_t kHidden = ggml_fp32_to_fp16(-INFINITY);
const ggml_fp16_t kVisible = ggml_fp32_to_fp16(0.0f);

struct Rows {
  std::vector<int32_t> input, pos32, next, last;
  std::vector<int64_t> pos64;
  std::vector<uint8_t> done, repeated;
  explicit Rows(int32_t b)
      : input(b, 0), pos32(b, 0), next(b, 0), last(b, 0), pos64(b, 0), done(b, 0), repeated(b, 0) {}
};

}  // namespace

transcribe_status batched_decode(transcribe_session* session, ggml_backend_sched_t sched, const EncDecStepFn& step,
                                 const std::vector<int32_t>& prompt, int32_t initial_capacity,
                                 int32_t max_new_tokens, int32_t kv_limit, int32_t eos_id, int32_t batch,
                                 const uint8_t* active, std::vector<std::vector<int32_t>>& outputs,
                                 int32_t* n_steps, std::vector<uint8_t>* stop_reasons) {
  const int32_t B = batch;
  if (static_cast<int32_t>(outputs.size()) < B) outputs.resize(static_cast<size_t>(B));
  EncDecStepIO io;
  int32_t capacity = initial_capacity;
  if (transcribe_status st = step(capacity, io); st != TRANSCRIBE_OK) return st;

  std::vector<ggml_fp16_t> mask(static_cast<size_t>(B) * capacity, kHidden);
  Rows rows(B);
  for (int32_t b = 0; b < B; ++b) rows.done[b] = (active != nullptr && active[b] == 0) ? 1 : 0;
  int32_t steps = 0;

  auto grow_for = [&](int32_t pos) -> transcribe_status {
    if (pos < capacity) return TRANSCRIBE_OK;
    int32_t cap = capacity;
    while (cap <= pos && cap < kv_limit) cap *= 2;
    cap = std::min(cap, kv_limit);
    if (cap == capacity) return TRANSCRIBE_OK;
    std::vector<ggml_fp16_t> grown(static_cast<size_t>(B) * cap, kHidden);
    for (int32_t b = 0; b < B; ++b) {
      for (int32_t p = 0; p < pos && p < cap; ++p) grown[static_cast<size_t>(b) * cap + p] = kVisible;
    }
    mask.swap(grown);
    capacity = cap;
    transcribe_status st = step(capacity, io);
    if (st == TRANSCRIBE_ERR_OUT_OF_MEMORY) {
      transcribe_log(TRANSCRIBE_LOG_ERROR,
                     "batched decode: step graph allocation failed — out of memory. Lower "
                     "transcribe_session_params.n_ctx or the batch size.");
    }
    return st;
  };

  auto run_step = [&](int32_t pos) -> transcribe_status {
    for (int32_t b = 0; b < B; ++b) {
      rows.pos32[b] = pos;
      rows.pos64[b] = pos;
      if (pos < capacity) mask[static_cast<size_t>(b) * capacity + pos] = kVisible;
    }
    ggml_backend_tensor_set(io.tokens, rows.input.data(), 0, sizeof(int32_t) * B);
    if (io.positions != nullptr) ggml_backend_tensor_set(io.positions, rows.pos32.data(), 0, sizeof(int32_t) * B);
    if (io.positions_i64 != nullptr) {
      ggml_backend_tensor_set(io.positions_i64, rows.pos64.data(), 0, sizeof(int64_t) * B);
    }
    if (io.mask != nullptr) ggml_backend_tensor_set(io.mask, mask.data(), 0, sizeof(ggml_fp16_t) * mask.size());
    ggml_status gs = ggml_backend_sched_graph_compute(sched, io.graph);
    if (gs != GGML_STATUS_SUCCESS) {
      transcribe_log(TRANSCRIBE_LOG_ERROR, "batched decode: step compute failed (%d)", static_cast<int>(gs));
      return TRANSCRIBE_ERR_BACKEND;
    }
    ggml_backend_tensor_get(io.out_tokens, rows.next.data(), 0, sizeof(int32_t) * B);
    ++steps;
    return TRANSCRIBE_OK;
  };

  const int32_t P = static_cast<int32_t>(prompt.size());
  for (int32_t i = 0; i < P; ++i) {
    if (abort_requested(session)) return TRANSCRIBE_ERR_ABORTED;
    if (transcribe_status st = grow_for(i); st != TRANSCRIBE_OK) return st;
    for (int32_t b = 0; b < B; ++b) rows.input[b] = prompt[static_cast<size_t>(i)];
    if (transcribe_status st = run_step(i); st != TRANSCRIBE_OK) return st;
  }
  for (int32_t b = 0; b < B; ++b) {
    if (rows.done[b]) continue;
    rows.last[b] = rows.next[b];
    if (rows.next[b] == eos_id) {
      rows.done[b] = 1;
    } else {
      outputs[b].push_back(rows.next[b]);
    }
  }

  if (max_new_tokens > 1) {
    for (int32_t pos = P; pos <= P + max_new_tokens - 2; ++pos) {
      if (abort_requested(session)) return TRANSCRIBE_ERR_ABORTED;
      bool all_done = true;
      for (int32_t b = 0; b < B; ++b) all_done = all_done && rows.done[b];
      if (all_done || pos >= kv_limit) break;
      if (transcribe_status st = grow_for(pos); st != TRANSCRIBE_OK) return st;
      for (int32_t b = 0; b < B; ++b) rows.input[b] = rows.done[b] ? eos_id : rows.last[b];
      if (transcribe_status st = run_step(pos); st != TRANSCRIBE_OK) return st;
      for (int32_t b = 0; b < B; ++b) {
        if (rows.done[b]) continue;
        rows.last[b] = rows.next[b];
        if (rows.next[b] == eos_id) {
          rows.done[b] = 1;
          continue;
        }
        outputs[b].push_back(rows.next[b]);
        if (stop_on_repetition(outputs[b], "batched decode", TRANSCRIBE_LOG_WARN)) {
          rows.done[b] = 1;
          rows.repeated[b] = 1;
        }
      }
    }
  }

  if (n_steps != nullptr) *n_steps = steps;
  std::vector<uint8_t> reasons(static_cast<size_t>(B), kStopEnded);
  for (int32_t b = 0; b < B; ++b) {
    if (active != nullptr && active[b] == 0) continue;
    if (rows.repeated[b]) {
      reasons[b] = kStopRepetition;
    } else if (!rows.done[b]) {
      reasons[b] = kStopBudget;
      trim_repetition_at_budget(outputs[b], "batched decode", TRANSCRIBE_LOG_WARN);
    }
  }
  if (stop_reasons != nullptr) *stop_reasons = std::move(reasons);
  return TRANSCRIBE_OK;
}

}  // namespace transcribe
