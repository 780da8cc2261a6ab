/*
 * Wraps the session's shared context, allocation and compute calls so that a graph's own failure
 * texts are logged, then copies results back to the host.
 */
#include "engine/models/granite/stages.h"

#include <ggml-backend.h>

#include "engine/core/log.h"
#include "engine/core/session_compute.h"

namespace transcribe::granite {

transcribe_status new_context(transcribe_session* s, size_t bytes, const StageMessages& m) {
  const transcribe_status st = new_compute_context(s, bytes, {});
  if (st != TRANSCRIBE_OK && m.context != nullptr) transcribe_log(TRANSCRIBE_LOG_ERROR, "%s", m.context);
  return st;
}

transcribe_status allocate(transcribe_session* s, ggml_cgraph* graph, const StageMessages& m) {
  const transcribe_status st = allocate_graph(s, graph, {.new_scheduler = m.scheduler});
  // Other failures are returned without this text; the scheduler's own message went into
  // allocate_graph above.
  if (st == TRANSCRIBE_ERR_OUT_OF_MEMORY && m.allocate != nullptr) transcribe_log(TRANSCRIBE_LOG_ERROR, "%s", m.allocate);
  return st;
}

transcribe_status compute(transcribe_session* s, ggml_cgraph* graph, const StageMessages& m, int64_t* us) {
  return compute_graph(s, graph, {.compute = m.compute}, us);
}

void read_f32(const ggml_tensor* t, std::vector<float>* out) {
  out->resize(static_cast<size_t>(ggml_nelements(t)));
  // The byte count comes from the tensor, so t must be F32 to match the float buffer sized above.
  ggml_backend_tensor_get(t, out->data(), 0, ggml_nbytes(t));
}

}  // namespace transcribe::granite
