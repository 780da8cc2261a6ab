/*
 * Compares a buffer size with what /proc/meminfo reports, or with a test figure that replaces it
 * while it is not 0.
 */
#include "engine/core/memory_budget.h"

#include <atomic>
#include <cstdio>

namespace transcribe {
namespace {

std::atomic<size_t> g_test_available{0};

}  // namespace

size_t available_memory_bytes() {
  if (const size_t test = g_test_available.load(std::memory_order_relaxed); test != 0) return test;
  std::FILE* f = std::fopen("/proc/meminfo", "r");
  if (f == nullptr) return 0;
  unsigned long long available_kb = 0, swap_kb = 0;
  bool have_available = false;
  char line[256];
  while (std::fgets(line, sizeof line, f) != nullptr) {
    unsigned long long kb = 0;
    // Only the line with this label converts a number, so the other lines fall through.
    if (std::sscanf(line, "MemAvailable: %llu kB", &kb) == 1) {
      available_kb = kb;
      have_available = true;
    } else if (std::sscanf(line, "SwapFree: %llu kB", &kb) == 1) {
      swap_kb = kb;
    }
  }
  std::fclose(f);
  // The figures are in kB: 1000 available and 24 of swap give 1024 * 1024 = 1048576 bytes. Without
  // MemAvailable the answer is 0, unknown, even if swap was found.
  return have_available ? static_cast<size_t>((available_kb + swap_kb) * 1024) : 0;
}

bool buffers_fit_in_memory(size_t bytes, size_t* available) {
  *available = 0;
  if (bytes < kUnweighedBufferBytes && g_test_available.load(std::memory_order_relaxed) == 0) return true;
  *available = available_memory_bytes();
  return *available == 0 || bytes <= *available;
}

void set_available_memory_for_testing(size_t bytes) { g_test_available.store(bytes, std::memory_order_relaxed); }

}  // namespace transcribe
