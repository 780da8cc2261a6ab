/*
 * Advances all rows of a batch together, one token per row at one shared position. batched_decode
 * keeps the per-row state and decides when a row is finished, while LockstepSteps owns the key
 * window, the mask, the uploads and the compute call. start must come before run, because it
 * builds the graph and sizes the mask. The prompt goes through the same one-token steps as
 * generation, and the answer to its last token is the first output. The graph's width is fixed, so
 * finished rows stay in the batch and their answers are ignored.
 */
#include "engine/decoding/batched_decode.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "engine/core/decode_loop.h"
#include "engine/core/dump.h"
#include "engine/core/log.h"
#include "engine/core/session_compute.h"
#include "engine/decoding/batch_helpers.h"

namespace transcribe {

void dump_step_logits(const ggml_tensor* logits, int32_t step) {
  if (logits == nullptr || !dump_enabled()) return;
  const std::string name = std::string(ggml_get_name(logits)) + "." + std::to_string(step);
  dump_tensor(name.c_str(), logits, "decoder");
}

namespace {

// The mask tensor is F16, so both values are converted once and uploaded as they are. Added to an
// attention score, -inf leaves that key no weight after the softmax.
const ggml_fp16_t kHidden = ggml_fp32_to_fp16(-INFINITY);
const ggml_fp16_t kVisible = ggml_fp32_to_fp16(0.0f);

// next is the graph's raw answer for every row, while last holds the newest answer taken from a
// row still running. repeated tells a repetition stop from an end token, since both set done.
struct Rows {
  std::vector<int32_t> input, next, last;
  std::vector<uint8_t> done, repeated;
  explicit Rows(int32_t b) : input(b, 0), next(b, 0), last(b, 0), done(b, 0), repeated(b, 0) {}
};

}  // namespace

// The session is kept only if its scheduler is the one passed in; otherwise rebuild would switch
// to an unrelated scheduler. step is held by reference and must outlive this object.
LockstepSteps::LockstepSteps(ggml_backend_sched_t sched, const EncDecStepFn& step, int32_t batch, int32_t kv_limit,
                             const transcribe_session* session)
    : sched_(sched),
      session_(session != nullptr && session->sched.get() == sched ? session : nullptr),
      step_(step),
      batch_(batch),
      kv_limit_(kv_limit),
      pos32_(batch, 0),
      pos64_(batch, 0) {}

transcribe_status LockstepSteps::rebuild() {
  const transcribe_status st = step_(capacity_, io_);
  // The callback may have replaced the session's scheduler, so the pointer is read again after
  // every build, whatever its status.
  if (session_ != nullptr && session_->sched != nullptr) sched_ = session_->sched.get();
  return st;
}

transcribe_status LockstepSteps::start(int32_t capacity) {
  capacity_ = capacity;
  // Overwrites columns opened by an earlier attempt too. The step count is not reset and runs on
  // across starts.
  mask_.assign(static_cast<size_t>(batch_) * capacity_, kHidden);
  return rebuild();
}

transcribe_status LockstepSteps::grow_for(int32_t pos) {
  if (pos < capacity_) return TRANSCRIBE_OK;
  int32_t cap = capacity_;
  while (cap <= pos && cap < kv_limit_) cap *= 2;
  // For example, capacity 4 with pos 4 and a limit of 6 doubles to 8 and is cut to 6.
  cap = std::min(cap, kv_limit_);
  if (cap == capacity_) return TRANSCRIBE_OK;
  // The row stride is the capacity, so the mask is laid out anew: going from 2 to 4 moves row 1
  // from index 2 to index 4. Every position below pos has been stepped in all rows, so pos alone
  // tells which columns to open.
  std::vector<ggml_fp16_t> grown(static_cast<size_t>(batch_) * cap, kHidden);
  for (int32_t b = 0; b < batch_; ++b) {
    for (int32_t p = 0; p < pos && p < cap; ++p) grown[static_cast<size_t>(b) * cap + p] = kVisible;
  }
  mask_.swap(grown);
  capacity_ = cap;
  transcribe_status st = rebuild();
  if (st == TRANSCRIBE_ERR_OUT_OF_MEMORY) {
    transcribe_log(TRANSCRIBE_LOG_ERROR,
                   "batched decode: step graph allocation failed — out of memory. Lower "
                   "transcribe_session_params.n_ctx or the batch size.");
  }
  return st;
}

transcribe_status LockstepSteps::run(int32_t pos, const int32_t* tokens) {
  // Growth comes before the uploads because a rebuild replaces the handles in io_.
  if (transcribe_status st = grow_for(pos); st != TRANSCRIBE_OK) return st;
  const int32_t B = batch_;
  for (int32_t b = 0; b < B; ++b) {
    pos32_[b] = pos;
    pos64_[b] = pos;
    // Finished and inactive rows open their column as well, which keeps all rows alike for
    // grow_for.
    if (pos < capacity_) mask_[static_cast<size_t>(b) * capacity_ + pos] = kVisible;
  }
  ggml_backend_tensor_set(io_.tokens, tokens, 0, sizeof(int32_t) * B);
  if (io_.positions != nullptr) ggml_backend_tensor_set(io_.positions, pos32_.data(), 0, sizeof(int32_t) * B);
  if (io_.positions_i64 != nullptr) ggml_backend_tensor_set(io_.positions_i64, pos64_.data(), 0, sizeof(int64_t) * B);
  // The whole mask goes up on every step, so a rebuilt graph needs no upload of its own.
  if (io_.mask != nullptr) ggml_backend_tensor_set(io_.mask, mask_.data(), 0, sizeof(ggml_fp16_t) * mask_.size());
  ggml_status gs = ggml_backend_sched_graph_compute(sched_, io_.graph);
  if (gs != GGML_STATUS_SUCCESS) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "batched decode: step compute failed (%d)", static_cast<int>(gs));
    return TRANSCRIBE_ERR_BACKEND;
  }
  ++steps_;
  return TRANSCRIBE_OK;
}

transcribe_status batched_decode(transcribe_session* session, ggml_backend_sched_t sched, const EncDecStepFn& step,
                                 const std::vector<int32_t>& prompt, int32_t initial_capacity,
                                 int32_t max_new_tokens, int32_t kv_limit, int32_t eos_id, int32_t batch,
                                 const uint8_t* active, std::vector<std::vector<int32_t>>& outputs,
                                 int32_t* n_steps, std::vector<uint8_t>* stop_reasons) {
  const DecodeLoop decode_loop;
  // The loop's thread count, not the one its prompt pass took.
  if (session != nullptr) set_session_threads(session);
  const int32_t B = batch;
  // Only ever grows: tokens already in a row stay, and new ones are appended after them.
  if (static_cast<int32_t>(outputs.size()) < B) outputs.resize(static_cast<size_t>(B));
  LockstepSteps steps(sched, step, B, kv_limit, session);
  if (transcribe_status st = steps.start(initial_capacity); st != TRANSCRIBE_OK) return st;
  Rows rows(B);
  // Inactive rows count as done from the start, so nothing is appended to them.
  for (int32_t b = 0; b < B; ++b) rows.done[b] = (active != nullptr && active[b] == 0) ? 1 : 0;

  auto run_step = [&](int32_t pos) -> transcribe_status {
    if (transcribe_status st = steps.run(pos, rows.input.data()); st != TRANSCRIBE_OK) return st;
    ggml_backend_tensor_get(steps.io().out_tokens, rows.next.data(), 0, sizeof(int32_t) * B);
    return TRANSCRIBE_OK;
  };

  const int32_t P = static_cast<int32_t>(prompt.size());
  for (int32_t i = 0; i < P; ++i) {
    if (abort_requested(session)) return TRANSCRIBE_ERR_ABORTED;
    for (int32_t b = 0; b < B; ++b) rows.input[b] = prompt[static_cast<size_t>(i)];
    if (transcribe_status st = run_step(i); st != TRANSCRIBE_OK) return st;
  }
  // Each prompt step overwrote next, so only the last answer is left here. The end token finishes
  // a row without being stored.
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
    // The prompt already gave one token, so max_new_tokens - 1 steps remain: P = 3 with a budget
    // of 200 runs positions 3 to 201.
    for (int32_t pos = P; pos <= P + max_new_tokens - 2; ++pos) {
      if (abort_requested(session)) return TRANSCRIBE_ERR_ABORTED;
      bool all_done = true;
      for (int32_t b = 0; b < B; ++b) all_done = all_done && rows.done[b];
      // With P = 3 and a limit of 6, positions 3, 4 and 5 run, which makes four tokens with the
      // first.
      if (all_done || pos >= kv_limit) break;
      // A finished row still needs some valid input, and the end token serves as filler.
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

  // Reached on success alone; earlier returns leave n_steps and stop_reasons untouched, while
  // outputs keeps the tokens decoded so far.
  if (n_steps != nullptr) *n_steps = steps.steps();
  std::vector<uint8_t> reasons(static_cast<size_t>(B), kStopEnded);
  for (int32_t b = 0; b < B; ++b) {
    if (active != nullptr && active[b] == 0) continue;
    // Tested before done, because a repeating row is marked done too. A row that is not done ran
    // out of budget or key positions, and a repeating tail too short for the stop is trimmed now.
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
