// Checks every decoding step of a family's decoder against its numpy reference: the logits of
// the prompt pass and of the decode steps after it, for one run or for lock-step lanes.
//
// How a family uses it:
//   1. Its reference (the numpy forward pass) decodes greedily by itself and writes, per lane,
//      one raw float32 file of [steps, V] row-major: row 0 the prompt pass's logits of the last
//      prompt position, row k those after feeding the k-th generated token, so row k chose
//      generated token k. A reference that stops at the end token stops its rows there too.
//   2. The family names the engine's dump of the prompt pass's logits (`prompt_logits`: a
//      single run's [V], or [rows, V] of which the last row counts, or a batch's [B, V]; its
//      run must dump it when dumping is on: dump_tensor for a graph's tensor, dump_host_f32 for
//      logits already on the host, as speech_lm::chunked_prefill leaves them). The decode steps are dumped as "<step name>.<k>"
//      ("step.logits.1", ...), [V] or [B, V]: the shared step loops (speech_lm::greedy_decode,
//      batched_decode_causal) do it for a family's step graph, through dump_step_logits
//      (engine/decoding/batched_decode.h), which a family's own step loop calls too.
//   3. It calls check_decode_steps with a callable that runs the decode (transcribe_run, or the
//      family's batch entry with B lanes of unequal prompt lengths), the reference files (one
//      per lane, lane order) and a tolerance on |engine - reference| that float32 against
//      float64 keeps (an F16 cache needs more).
// Lanes without a reference file (an inactive lane) pass an empty path. Keep the repetition
// guard off (TRANSCRIBE_NO_REPETITION_GUARD=1) where random weights may loop early, so the
// engine decodes as far as the reference.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "engine/include/transcribe.h"

namespace velto::engine_testing {

struct DecodeStepsCheck {
  std::filesystem::path dump_dir;  // emptied and made again; the run's dumps land here
  std::string prompt_logits;       // the family's dump name of the prompt pass's logits
  std::string step_logits = "step.logits";  // the step dumps' stem
  std::vector<std::filesystem::path> reference;  // per lane: [steps, V] float32, or empty (no lane)
  int32_t n_vocab = 0;
  int32_t min_steps = 5;  // a lane whose reference holds fewer rows fails: the fixture ends too early
  int32_t max_steps = 0;  // rows compared per lane at most (0: all the reference holds)
  double tolerance = 1e-3;
};

struct DecodeStepsReport {
  transcribe_status status = TRANSCRIBE_OK;  // what the decode returned
  bool ok = false;       // every compared row within the tolerance, nothing missing
  std::string message;   // why not: the lane, step and difference, or the missing file
  double worst = 0.0;    // the largest difference seen
  int32_t steps = 0;     // rows compared in the lane that compared fewest
};

// Runs `decode` with the engine's dumps going to check.dump_dir (dumping is off again after),
// then compares each lane's rows with the dumps. The decode's status is reported, not judged:
// a run truncated at its budget still compares.
DecodeStepsReport check_decode_steps(const DecodeStepsCheck& check, const std::function<transcribe_status()>& decode);

}  // namespace velto::engine_testing
