#include "engine/core/decode_loop.h"

#include <algorithm>
#include <cmath>
#include <mutex>

#include "engine/core/thread_count.h"

// GCC's OpenMP runtime keeps its spin count in this variable, read at the start of every wait. It
// is hidden from the dynamic symbol table but visible to the program the runtime is linked into
// statically (cmake/third_party.cmake); elsewhere (a shared runtime, or clang's) the weak
// reference stays null and nothing changes.
extern "C" {
extern unsigned long long gomp_spin_count_var __attribute__((weak));
}

namespace transcribe {
namespace {

std::mutex g_mutex;
int g_held = 0;  // under g_mutex
thread_local int t_depth = 0;

void set_spin(uint64_t count) {
  // The waiting threads read it without a lock; an aligned 8-byte store is never seen torn.
  __atomic_store_n(&gomp_spin_count_var, static_cast<unsigned long long>(count), __ATOMIC_RELAXED);
}

// The long spin while any DecodeLoop or GraphSpin that asked for it is held.
void hold_long_spin() {
  if (!engine_owns_omp_spin()) return;
  const std::lock_guard<std::mutex> lock(g_mutex);
  if (g_held++ == 0) set_spin(kDecodeSpinCount);
}

void release_long_spin() {
  if (!engine_owns_omp_spin()) return;
  const std::lock_guard<std::mutex> lock(g_mutex);
  if (--g_held == 0) set_spin(kShortSpinCount);
}

}  // namespace

bool engine_owns_omp_spin() { return engine_chose_omp_spin() && &gomp_spin_count_var != nullptr; }

bool in_decode_loop() { return t_depth > 0; }

DecodeLoop::DecodeLoop() {
  ++t_depth;
  hold_long_spin();
}

DecodeLoop::~DecodeLoop() {
  --t_depth;
  release_long_spin();
}

bool graph_spins_long(int32_t n, const ThreadCountInputs& machine) {
  const int32_t cpus = std::max(machine.usable_cpus, 1);
  const int32_t cores = std::clamp(machine.usable_cores, 1, cpus);
  const double busy_cores = std::max(machine.busy_elsewhere, 0.0) * cores / cpus;
  const double free = cores - busy_cores - std::max(machine.held_here, 0);
  return n <= std::lround(free);
}

GraphSpin::GraphSpin(int32_t n) {
  // A decode loop's steps spin long already, and read no load of their own per step.
  if (in_decode_loop() || !engine_owns_omp_spin()) return;
  // Other computations' threads: this one's lease is counted in threads_held() already.
  held_ = graph_spins_long(n, {.usable_cpus = usable_processors(),
                               .usable_cores = usable_cores(),
                               .busy_elsewhere = busy_elsewhere(),
                               .held_here = threads_held() - n});
  if (held_) hold_long_spin();
}

GraphSpin::~GraphSpin() {
  if (held_) release_long_spin();
}

std::optional<uint64_t> omp_spin_count_now() {
  if (&gomp_spin_count_var == nullptr) return std::nullopt;
  return static_cast<uint64_t>(__atomic_load_n(&gomp_spin_count_var, __ATOMIC_RELAXED));
}

}  // namespace transcribe
