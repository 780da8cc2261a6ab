#include "engine/core/session_compute.h"

#include <algorithm>
#include <chrono>

#include "engine/core/backend.h"
#include "engine/core/decode_loop.h"
#include "engine/core/log.h"
#include "engine/core/model.h"
#include "engine/core/node_profile.h"
#include "engine/core/thread_count.h"

namespace transcribe {
namespace {

void log_failure(const char* step) {
  if (step != nullptr) transcribe_log(TRANSCRIBE_LOG_ERROR, "%s failed", step);
}

}  // namespace

int64_t now_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void set_f32(ggml_tensor* t, const std::vector<float>& v) {
  ggml_backend_tensor_set(t, v.data(), 0, std::min(ggml_nbytes(t), v.size() * sizeof(float)));
}

transcribe_status new_compute_context(transcribe_session* s, size_t bytes, const ComputeSteps& steps) {
  s->compute_ctx.reset();
  s->compute_ctx.reset(ggml_init({.mem_size = bytes, .mem_buffer = nullptr, .no_alloc = true}));
  if (s->compute_ctx != nullptr) return TRANSCRIBE_OK;
  log_failure(steps.new_context);
  return TRANSCRIBE_ERR_OUT_OF_MEMORY;
}

transcribe_status ensure_scheduler(transcribe_session* s, const ComputeSteps& steps) {
  if (s->sched != nullptr) return TRANSCRIBE_OK;
  std::vector<ggml_backend_t>& backends = s->backends.backends;
  s->sched.reset(ggml_backend_sched_new(backends.data(), /*bufts=*/nullptr, static_cast<int>(backends.size()),
                                        kGraphNodes, /*parallel=*/false, /*op_offload=*/true));
  if (s->sched != nullptr) return TRANSCRIBE_OK;
  log_failure(steps.new_scheduler);
  return TRANSCRIBE_ERR_BACKEND;
}

transcribe_status allocate_graph(transcribe_session* s, ggml_cgraph* graph, const ComputeSteps& steps) {
  if (transcribe_status st = ensure_scheduler(s, steps); st != TRANSCRIBE_OK) return st;
  ggml_backend_sched_reset(s->sched.get());
  if (ggml_backend_sched_alloc_graph(s->sched.get(), graph)) return TRANSCRIBE_OK;
  log_failure(steps.allocate);
  return TRANSCRIBE_ERR_OUT_OF_MEMORY;
}

transcribe_status compute_graph(transcribe_session* s, ggml_cgraph* graph, const ComputeSteps& steps,
                                int64_t* elapsed_us) {
  // The threads are held while they compute, so a computation of another session that starts
  // meanwhile leaves them their cores.
  const int32_t threads = set_session_threads(s);
  const ThreadLease lease(threads);
  const GraphSpin spin(threads);
  NodeProfile profile;
  const bool profiling = node_profile_requested();
  if (profiling) ggml_backend_sched_set_eval_callback(s->sched.get(), node_profile_callback, &profile);
  const int64_t t0 = now_us();
  const ggml_status gs = ggml_backend_sched_graph_compute(s->sched.get(), graph);
  if (profiling) {
    ggml_backend_sched_set_eval_callback(s->sched.get(), nullptr, nullptr);
    print_node_profile(profile, static_cast<double>(now_us() - t0) / 1e6, ggml_graph_n_nodes(graph),
                       steps.compute != nullptr ? steps.compute : "graph", stderr);
  }
  if (gs != GGML_STATUS_SUCCESS) {
    if (steps.compute != nullptr) {
      transcribe_log(TRANSCRIBE_LOG_ERROR, "%s failed (%d)", steps.compute, static_cast<int>(gs));
    }
    return TRANSCRIBE_ERR_BACKEND;
  }
  *elapsed_us += now_us() - t0;
  return TRANSCRIBE_OK;
}

int32_t set_session_threads(transcribe_session* s) {
  const int32_t n = resolve_thread_count(s->n_threads);
  s->threads_used = n;
  for (ggml_backend_t b : s->backends.backends) {
    ggml_backend_dev_t dev = ggml_backend_get_device(b);
    ggml_backend_reg_t reg = dev != nullptr ? ggml_backend_dev_backend_reg(dev) : nullptr;
    if (reg == nullptr) continue;
    auto fn = reinterpret_cast<ggml_backend_set_n_threads_t>(ggml_backend_reg_get_proc_address(reg, "ggml_backend_set_n_threads"));
    if (fn != nullptr) fn(b, n);
  }
  return n;
}

}  // namespace transcribe
