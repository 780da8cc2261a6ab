/*
 * Steps a fixed-width batch of lanes through one prebuilt graph, one token per lane and compute,
 * until every lane has stopped. Each turn uploads the last tokens, positions and mask, computes,
 * and appends what it reads back to the lanes still running. The graph's width does not change, so
 * a finished or idle lane is still fed, with its token and position frozen, and its output is
 * dropped. The reason each lane stopped is worked out after the loop.
 */
#include <algorithm>
#include <chrono>
#include <cmath>
#include "engine/core/decode_loop.h"
#include "engine/core/log.h"
#include "engine/core/session_compute.h"
#include "engine/decoding/causal_lm.h"

namespace transcribe {

// One step is computed even when no lane is active, since the stop test follows the compute. An
// abort or a failed compute returns early: tokens keep what was appended, while timing and
// stop_reasons stay unwritten.
transcribe_status batched_decode_causal(transcribe_session* session, ggml_backend_sched_t sched,
                                        const EncDecStepIO& io, int32_t n_seq, int32_t max_n_kv, int32_t eos_id,
                                        int32_t max_new_tokens, const std::vector<CausalLaneStart>& start,
                                        std::vector<std::vector<int32_t>>& tokens, CausalDecodeTiming* timing,
                                        std::vector<uint8_t>* stop_reasons, const CausalDecodeHooks* hooks) {
  const DecodeLoop decode_loop;
  // The loop's thread count, not the one its prompt pass took.
  if (session != nullptr) set_session_threads(session);
  const auto t0 = std::chrono::steady_clock::now();
  const size_t S = static_cast<size_t>(std::max(n_seq, 0));
  if (tokens.size() < S) tokens.resize(S);
  std::vector<int32_t> last(S, eos_id), pos(S, 0);
  std::vector<int64_t> rows(S, 0);
  std::vector<uint8_t> part(S, 0), done(S, 1), repeated(S, 0);
  for (size_t s = 0; s < S && s < start.size(); ++s) {
    last[s] = start[s].last_token;
    pos[s] = start[s].n_past;
    part[s] = start[s].active ? 1 : 0;
    // A lane whose prompt pass already gave the end token starts done but still counts as taking
    // part.
    done[s] = part[s] ? (last[s] == eos_id) : 1;
  }
  const ggml_fp16_t open = ggml_fp32_to_fp16(0.0f);
  std::vector<ggml_fp16_t> mask(S * static_cast<size_t>(std::max(max_n_kv, 0)), ggml_fp32_to_fp16(-INFINITY));
  for (size_t s = 0; s < S; ++s) {
    if (!part[s] || pos[s] < 0) continue;
    // Opens one cell more than there are past positions, as the fed token also attends to itself:
    // with n_past 7, columns 0 to 7 are open.
    for (int32_t c = 0; c <= std::min(pos[s], max_n_kv - 1); ++c) mask[s * max_n_kv + c] = open;
  }
  const bool guarded = hooks == nullptr || hooks->repetition_guard;
  std::vector<int32_t> limit(S, max_n_kv);
  if (hooks != nullptr && hooks->limits != nullptr) {
    for (size_t s = 0; s < S; ++s) {
      // A limit of 0 or less leaves the lane the full max_n_kv.
      if (hooks->limits[s] > 0) limit[s] = std::min(hooks->limits[s], max_n_kv);
    }
  }
  std::vector<int32_t> next(S, 0);
  int32_t computes = 0;
  for (;;) {
    if (session != nullptr && session->abort_callback != nullptr && session->abort_callback(session->abort_user_data)) {
      session->aborted = true;
      return TRANSCRIBE_ERR_ABORTED;
    }
    for (size_t s = 0; s < S; ++s) rows[s] = pos[s];
    ggml_backend_tensor_set(io.tokens, last.data(), 0, sizeof(int32_t) * S);
    if (io.positions != nullptr) ggml_backend_tensor_set(io.positions, pos.data(), 0, sizeof(int32_t) * S);
    if (io.positions_i64 != nullptr) ggml_backend_tensor_set(io.positions_i64, rows.data(), 0, sizeof(int64_t) * S);
    if (io.mask != nullptr) ggml_backend_tensor_set(io.mask, mask.data(), 0, sizeof(ggml_fp16_t) * mask.size());
    if (hooks != nullptr && hooks->before_step != nullptr) hooks->before_step(hooks->user, pos.data(), n_seq);
    const ggml_status gs = ggml_backend_sched_graph_compute(sched, io.graph);
    if (gs != GGML_STATUS_SUCCESS) {
      transcribe_log(TRANSCRIBE_LOG_ERROR, "batched decode: step compute failed (%d)", static_cast<int>(gs));
      return TRANSCRIBE_ERR_BACKEND;
    }
    ggml_backend_tensor_get(io.out_tokens, next.data(), 0, sizeof(int32_t) * S);
    ++computes;
    dump_step_logits(io.logits, computes);
    bool all_done = true;
    for (size_t s = 0; s < S; ++s) {
      if (done[s]) continue;
      last[s] = next[s];
      tokens[s].push_back(next[s]);
      ++pos[s];
      // Without this bound, a lane that has just filled its row would open the first cell of the
      // next lane's row.
      if (pos[s] < max_n_kv) mask[s * max_n_kv + pos[s]] = open;
      if (next[s] == eos_id) {
        done[s] = 1;
      } else if (guarded && stop_on_repetition(tokens[s], "batched decode", TRANSCRIBE_LOG_WARN)) {
        done[s] = 1;
        repeated[s] = 1;
      } else if (static_cast<int32_t>(tokens[s].size()) >= max_new_tokens || pos[s] >= limit[s]) {
        done[s] = 1;
      }
      all_done = all_done && done[s];
    }
    for (size_t s = 0; s < S; ++s) all_done = all_done && done[s];
    if (all_done) break;
  }
  if (timing != nullptr) {
    timing->n_computes = computes;
    timing->elapsed_us =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0).count();
  }
  std::vector<uint8_t> reasons(S, kStopEnded);
  for (size_t s = 0; s < S; ++s) {
    // Idle lanes and lanes that ended on the end token keep kStopEnded.
    if (!part[s] || last[s] == eos_id) continue;
    if (repeated[s]) {
      reasons[s] = kStopRepetition;
    } else {
      if (guarded) trim_repetition_at_budget(tokens[s], "batched decode", TRANSCRIBE_LOG_WARN);
      reasons[s] = kStopBudget;
    }
  }
  if (stop_reasons != nullptr) *stop_reasons = std::move(reasons);
  return TRANSCRIBE_OK;
}

}  // namespace transcribe
