/*
 * Runs ggml graphs for a session and measures their time. The steps share the session's context
 * and scheduler and follow a fixed order: new_compute_context, building the graph in it,
 * allocate_graph, set_f32 for the inputs, compute_graph. Inputs wait for allocation because their
 * tensors have no memory before it. A failure returns a status and is logged only when
 * ComputeSteps names that step.
 */
#include "engine/models/parakeet/compute.h"

#include <algorithm>
#include <chrono>

#include "engine/core/log.h"
#include "engine/models/parakeet/encoder.h"
#include "engine/models/parakeet/model.h"

namespace transcribe::parakeet {
namespace {

void log_failure(const char* step) {
  if (step != nullptr) transcribe_log(TRANSCRIBE_LOG_ERROR, "%s failed", step);
}

}  // namespace

int64_t now_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Values other than 1 and 2 fall back to the automatic choice.
int32_t encoder_kv_type(int32_t session_kv_type) {
  if (session_kv_type == 2) return kKvF16;
  if (session_kv_type == 1) return kKvKeepF32;
  return kKvAuto;
}

// Copies the smaller of the two byte sizes: a longer vector is cut, a shorter one leaves the
// tensor's tail as it was.
void set_f32(ggml_tensor* t, const std::vector<float>& v) {
  ggml_backend_tensor_set(t, v.data(), 0, std::min(ggml_nbytes(t), v.size() * sizeof(float)));
}

transcribe_status new_compute_context(ParakeetSession* s, size_t bytes, const ComputeSteps& steps) {
  if (s->compute_ctx != nullptr) ggml_free(s->compute_ctx);
  s->compute_ctx = nullptr;
  // Cleared together with the freed context so that no stale output pointer survives into the next
  // graph.
  s->enc_out_tensor = nullptr;
  // The last field is no_alloc: the context holds only tensor and graph records, and `bytes` need
  // not cover tensor data.
  ggml_init_params ip{bytes, nullptr, true};
  s->compute_ctx = ggml_init(ip);
  if (s->compute_ctx != nullptr) return TRANSCRIBE_OK;
  log_failure(steps.new_context);
  return TRANSCRIBE_ERR_OUT_OF_MEMORY;
}

transcribe_status allocate_graph(ParakeetSession* s, ggml_cgraph* graph, const ComputeSteps& steps) {
  if (s->sched == nullptr) {
    std::vector<ggml_backend_t>& backends = s->backends.backends;
    s->sched = ggml_backend_sched_new(backends.data(), nullptr, static_cast<int>(backends.size()), 8192, false, true);
    if (s->sched == nullptr) {
      log_failure(steps.new_scheduler);
      return TRANSCRIBE_ERR_BACKEND;
    }
  }
  // The scheduler is kept from graph to graph, so the previous graph's allocation has to be
  // dropped first.
  ggml_backend_sched_reset(s->sched);
  if (ggml_backend_sched_alloc_graph(s->sched, graph)) return TRANSCRIBE_OK;
  log_failure(steps.allocate);
  return TRANSCRIBE_ERR_OUT_OF_MEMORY;
}

transcribe_status compute_graph(ParakeetSession* s, ggml_cgraph* graph, const ComputeSteps& steps,
                                int64_t* elapsed_us) {
  set_session_threads(s);
  const int64_t t0 = now_us();
  const ggml_status gs = ggml_backend_sched_graph_compute(s->sched, graph);
  if (gs != GGML_STATUS_SUCCESS) {
    if (steps.compute != nullptr) {
      transcribe_log(TRANSCRIBE_LOG_ERROR, "%s failed (%d)", steps.compute, static_cast<int>(gs));
    }
    return TRANSCRIBE_ERR_BACKEND;
  }
  *elapsed_us += now_us() - t0;
  return TRANSCRIBE_OK;
}

}  // namespace transcribe::parakeet
