#include "engine/core/session_compute.h"

#include <algorithm>
#include <chrono>

#include "engine/core/backend.h"
#include "engine/core/decode_loop.h"
#include "engine/core/graph_room.h"
#include "engine/core/log.h"
#include "engine/core/memory_budget.h"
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
  s->compute_ctx.reset(s->compute_pool.new_context(bytes));
  if (s->compute_ctx != nullptr) return TRANSCRIBE_OK;
  log_failure(steps.new_context);
  return TRANSCRIBE_ERR_OUT_OF_MEMORY;
}

namespace {

// Makes the session's scheduler for graphs of up to `graph_size` nodes and leaves.
transcribe_status new_scheduler(transcribe_session* s, size_t graph_size, const ComputeSteps& steps) {
  safe_sched_free(s->sched.release());
  std::vector<ggml_backend_t>& backends = s->backends.backends;
  s->sched.reset(ggml_backend_sched_new(backends.data(), /*bufts=*/nullptr, static_cast<int>(backends.size()),
                                        graph_size, /*parallel=*/false, /*op_offload=*/true));
  s->sched_graph_size = s->sched != nullptr ? graph_size : 0;
  if (s->sched != nullptr) return TRANSCRIBE_OK;
  log_failure(steps.new_scheduler);
  return TRANSCRIBE_ERR_BACKEND;
}

}  // namespace

transcribe_status ensure_scheduler(transcribe_session* s, const ComputeSteps& steps) {
  if (s->sched != nullptr) return TRANSCRIBE_OK;
  return new_scheduler(s, kGraphNodes, steps);
}

transcribe_status allocate_graph(transcribe_session* s, ggml_cgraph* graph, const ComputeSteps& steps) {
  // A scheduler holds a table of the graph's tensors of the size it was made with; a graph of a
  // long input that outgrows it gets a scheduler of its own size (with a quarter to spare, so the
  // next window of about the same size does not make one again).
  const size_t need = graph_tensor_count(graph);
  if (s->sched == nullptr || need > s->sched_graph_size) {
    if (transcribe_status st = new_scheduler(s, std::max(kGraphNodes, need + need / 4), steps); st != TRANSCRIBE_OK) {
      return st;
    }
  }
  // What the scheduler already holds has been weighed when it was allocated, and its pages are
  // no longer in what the system reports available; only what this graph adds is weighed.
  size_t held = 0;
  for (ggml_backend_t b : s->backends.backends) held += ggml_backend_sched_get_buffer_size(s->sched.get(), b);
  ggml_backend_sched_reset(s->sched.get());
  if (!ggml_backend_sched_alloc_graph(s->sched.get(), graph)) {
    log_failure(steps.allocate);
    transcribe_log(TRANSCRIBE_LOG_ERROR,
                   "the compute buffers of this input could not be allocated — out of memory. Split long audio into "
                   "shorter segments (see transcribe_capabilities.max_audio_ms).");
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  size_t bytes = 0;
  for (ggml_backend_t b : s->backends.backends) bytes += ggml_backend_sched_get_buffer_size(s->sched.get(), b);
  if (bytes <= held) return TRANSCRIBE_OK;
  // The buffers are address space so far; computing into more than the system can back would
  // have the process killed halfway.
  const size_t growth = bytes - held;
  size_t available = 0;
  if (buffers_fit_in_memory(growth, &available)) return TRANSCRIBE_OK;
  // The refused buffers go with their scheduler, so that the same input tried again is weighed
  // again rather than passing as needing nothing new.
  safe_sched_free(s->sched.release());
  s->sched_graph_size = 0;
  log_failure(steps.allocate);
  transcribe_log(TRANSCRIBE_LOG_ERROR,
                 "%.1f MiB of compute buffers for this input exceed the %.1f MiB of memory available — out of "
                 "memory. Split long audio into shorter segments (see transcribe_capabilities.max_audio_ms).",
                 static_cast<double>(growth) / (1 << 20), static_cast<double>(available) / (1 << 20));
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
