#include "engine/testing/bench_support.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <malloc.h>
#include <string>
#include <vector>

#include <ggml-backend.h>
#include <ggml-cpu.h>
#include <ggml.h>

namespace velto::engine_testing {

double peak_rss_mib() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0.0;
}

double one_read_seconds(size_t bytes) {
  std::vector<char> src(bytes, 1), dst(bytes);
  double best = 1e30;
  for (int i = 0; i < 5; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    std::memcpy(dst.data(), src.data(), bytes);
    // Keeps the copy from being optimised away.
    asm volatile("" : : "r"(dst.data()) : "memory");
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  return best;
}

void reset_peak_rss() {
  // The allocator keeps the heap that writing a random model freed, and that heap stays
  // resident: a process that only loads the model never has it, so hand it back first.
  malloc_trim(0);
  std::ofstream("/proc/self/clear_refs") << "5";
}

double matmul_peak_gflops(int threads) {
  constexpr int64_t K = 1024, M = 1024, N = 512;
  ggml_init_params ip{.mem_size = 3 * ggml_tensor_overhead() + ggml_graph_overhead(), .mem_buffer = nullptr,
                      .no_alloc = true};
  ggml_context* ctx = ggml_init(ip);
  ggml_tensor* a = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, K, M);
  ggml_tensor* b = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, K, N);
  ggml_tensor* c = ggml_mul_mat(ctx, a, b);
  ggml_cgraph* graph = ggml_new_graph(ctx);
  ggml_build_forward_expand(graph, c);
  ggml_backend_t cpu = ggml_backend_cpu_init();
  ggml_backend_cpu_set_n_threads(cpu, threads);
  ggml_backend_buffer_t buffer = ggml_backend_alloc_ctx_tensors(ctx, cpu);
  ggml_backend_tensor_memset(a, 0, 0, ggml_nbytes(a));
  ggml_backend_tensor_memset(b, 0, 0, ggml_nbytes(b));
  double best = 1e30;
  for (int i = 0; i < 5; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    ggml_backend_graph_compute(cpu, graph);
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  ggml_backend_buffer_free(buffer);
  ggml_backend_free(cpu);
  ggml_free(ctx);
  return 2.0 * K * M * N / best / 1e9;
}

}  // namespace velto::engine_testing
