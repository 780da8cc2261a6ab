#pragma once
// Where a moss run's time goes, for a developer with TRANSCRIBE_PERF_DEBUG set: every graph node
// timed by operation (the scheduler's evaluation callback, which makes it compute node by node),
// one table per phase, and the decode's prefill and step times, logged at debug level after the
// run. Off, nothing is installed and nothing is logged.

#include <array>
#include <cstdint>
#include <vector>

#include <ggml.h>

namespace transcribe::moss {

inline constexpr int kProfileOps = 101;  // ggml operation numbers 0 … 100

struct OpProfile {
  std::array<int64_t, kProfileOps> time{};   // microseconds per operation
  std::array<int64_t, kProfileOps> count{};  // nodes per operation
  int64_t start = 0;                         // when the node being computed began
};

// What a run records for the report besides the two phase tables.
struct RunProfile {
  OpProfile encode;
  OpProfile decode;
  std::vector<int64_t> step_us;  // each step's computation
  int64_t input_us = 0;          // uploading the step inputs and the mask, all steps
  int64_t argmax_us = 0;         // reading the arg-max back, all steps
  int64_t prefill_us = 0;
};

// ggml_backend_sched_eval_callback over an OpProfile (`profile`; null: nothing is timed): asked
// before a node, it notes the time; after it, adds the node's time and count to its operation.
// Always true.
bool profile_eval_callback(ggml_tensor* node, bool ask, void* profile);

// "[profile] <phase> per-op wall (node-by-node) total=… ms:" and one line per operation with
// time, slowest first, at debug level.
void print_op_profile(const char* phase_name, const OpProfile& profile);

// The whole report at debug level: the run's stage times and flash choices, the prefill and
// step counts, the step percentiles and overheads (when a step was timed), then the ENCODE and
// DECODE tables.
struct RunFigures {
  int64_t mel_us = 0, encode_us = 0, decode_us = 0;
  bool decoder_flash = true, encoder_flash = true;
  int32_t t_prompt = 0, t_enc = 0;
};
void print_run_profile(const RunProfile& p, const RunFigures& f);

// The p-th step time of ascending `sorted` (n entries): entry min(n - 1, floor((n - 1) · p)).
int64_t step_percentile(const std::vector<int64_t>& sorted, double p);

}  // namespace transcribe::moss
