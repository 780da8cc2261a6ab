#include "engine/testing/bench_support.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <malloc.h>
#include <sched.h>
#include <string>
#include <thread>
#include <vector>

#include <ggml-backend.h>

#include "support/temp_dir.h"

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

int bench_all_threads() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return CPU_COUNT(&set);
  return std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
}

transcribe_model_ptr write_bench_model(const std::function<void(GgufBuilder&)>& fill, const char* file_name) {
  transcribe_model* loaded = nullptr;
  {
    const velto::testing_support::TempDir dir;
    const auto path = dir.path() / file_name;
    bool written = false;
    {
      GgufBuilder b;
      fill(b);
      written = b.write(path);
    }
    if (written) transcribe_model_load_file(path.c_str(), nullptr, &loaded);
  }
  reset_peak_rss();
  return transcribe_model_ptr(loaded);
}

double buffer_mib(ggml_backend_buffer* buffer) {
  return buffer == nullptr ? 0.0 : static_cast<double>(ggml_backend_buffer_get_size(buffer)) / (1 << 20);
}

}  // namespace velto::engine_testing
