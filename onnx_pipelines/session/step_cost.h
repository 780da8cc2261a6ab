#pragma once
// For the decode benchmarks: a pipeline's own time per step is the loop's wall time less the
// time ONNX Runtime spent in its runs, over the steps taken. What remains is the host work of a
// step (cache hand-over, token choice, copies), which should stay well under a millisecond.

#include <chrono>

#include "onnx_pipelines/session/session.h"

namespace orvane::onnx::session {

class StepCost {
 public:
  StepCost() : tally_(run_tally()), start_(std::chrono::steady_clock::now()) {}

  // Milliseconds per step outside ONNX Runtime since construction, over `steps` steps.
  double own_ms_per_step(double steps) const {
    const double wall_ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start_).count();
    const double runtime_ns = static_cast<double>(run_tally().ns - tally_.ns);
    return steps > 0 ? (wall_ns - runtime_ns) / 1e6 / steps : 0.0;
  }
  // Milliseconds per step inside ONNX Runtime.
  double runtime_ms_per_step(double steps) const {
    return steps > 0 ? static_cast<double>(run_tally().ns - tally_.ns) / 1e6 / steps : 0.0;
  }

 private:
  RunTally tally_;
  std::chrono::steady_clock::time_point start_;
};

}  // namespace orvane::onnx::session
