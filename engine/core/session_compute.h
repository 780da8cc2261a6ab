#pragma once
// What every family's run, window or chunk does around one ggml graph: a fresh compute context,
// the session's scheduler over its own back ends, and one timed computation. Failures are logged
// under the caller's own step names, so each path keeps its messages.

#include <cstddef>
#include <cstdint>
#include <vector>

#include <ggml.h>

#include "engine/include/transcribe.h"

struct transcribe_session;

namespace transcribe {

// The least a family's encoder graph holds (new_graph_for makes a graph of a long input bigger),
// and the size of a scheduler made before any graph (allocate_graph makes one as big as a larger
// graph needs).
inline constexpr size_t kGraphNodes = 8192;

// Steady-clock microseconds, for the session's timings.
int64_t now_us();

// Host floats into an allocated tensor; never writes more than the tensor holds.
void set_f32(ggml_tensor* t, const std::vector<float>& v);

// How a caller names its steps; each failure is logged as "<name> failed" (the computation as
// "<name> failed (<ggml status>)"). A null name fails without a message.
struct ComputeSteps {
  const char* new_context = nullptr;
  const char* new_scheduler = nullptr;
  const char* allocate = nullptr;
  const char* compute = nullptr;
};

// Frees the previous compute context (the scheduler stays for the next graph) and makes a
// context of tensor metadata without data over the session's compute pool, as big as the graph
// built in it needs (compute_pool.h), or of `bytes` where the system refuses the pool. Out of
// memory on failure.
transcribe_status new_compute_context(transcribe_session* s, size_t bytes, const ComputeSteps& steps);

// Creates the session's scheduler over the session's own back ends when it has none (a back-end
// error, logged as steps.new_scheduler, when it cannot be made); a family that installs an
// evaluation callback on the scheduler before its first graph calls this first.
transcribe_status ensure_scheduler(transcribe_session* s, const ComputeSteps& steps);

// Creates the session's scheduler over the session's own back ends on first use (again, larger,
// when `graph` outgrows it), resets it and allocates `graph`: a back-end error when the scheduler
// cannot be made, out of memory when the graph does not fit or what its compute buffers add to
// those the scheduler holds passes the memory the system has available (memory_budget.h; the
// scheduler and its buffers are then let go), both logged with the advice to split long audio.
transcribe_status allocate_graph(transcribe_session* s, ggml_cgraph* graph, const ComputeSteps& steps);

// Sets the session's thread count on the back ends and computes the allocated `graph`, adding
// the time taken to *elapsed_us on success. A back-end error on failure.
transcribe_status compute_graph(transcribe_session* s, ggml_cgraph* graph, const ComputeSteps& steps,
                                int64_t* elapsed_us);

// Sets the session's thread count (resolve_thread_count: explicit, or the cores free now) on
// every back end it computes with, and returns it.
int32_t set_session_threads(transcribe_session* s);

}  // namespace transcribe
