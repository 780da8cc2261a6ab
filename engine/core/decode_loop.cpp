#include "engine/core/decode_loop.h"

#include <algorithm>
#include <chrono>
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

using Clock = std::chrono::steady_clock;

// Threads that were spinning long go on spinning for a while after the count drops; until then
// they are runnable, and a count of runnable tasks would take them for other programs' load.
constexpr auto kSpinTail = std::chrono::milliseconds(5);

std::mutex g_mutex;
int g_held = 0;                // under g_mutex
Clock::time_point g_released;  // under g_mutex: when the long spin last ended
thread_local int t_depth = 0;

void set_spin(uint64_t count) {
  // The waiting threads read it without a lock; an aligned 8-byte store is never seen torn.
  __atomic_store_n(&gomp_spin_count_var, static_cast<unsigned long long>(count), __ATOMIC_RELAXED);
}

// The engine sets the spin count where it chose it at start-up and can reach the runtime's.
bool engine_owns_omp_spin() { return engine_chose_omp_spin() && &gomp_spin_count_var != nullptr; }

// The long spin while any DecodeLoop or long GraphSpin is held.
void hold_long_spin() {
  if (!engine_owns_omp_spin()) return;
  const std::lock_guard<std::mutex> lock(g_mutex);
  if (g_held++ == 0) set_spin(kDecodeSpinCount);
}

void release_long_spin() {
  if (!engine_owns_omp_spin()) return;
  const std::lock_guard<std::mutex> lock(g_mutex);
  if (--g_held == 0) {
    set_spin(kShortSpinCount);
    g_released = Clock::now();
  }
}

// Whether this process's threads may be spinning now: a long spin is held, or ended lately.
bool own_threads_may_spin() {
  const std::lock_guard<std::mutex> lock(g_mutex);
  return g_held > 0 || (g_released != Clock::time_point{} && Clock::now() - g_released < kSpinTail);
}

GraphLoad machine_load(int32_t n) {
  const LoadReading reading = read_load();
  GraphLoad load;
  // Other computations' threads: this one's lease is counted in threads_held() already.
  load.machine = {.usable_cpus = usable_processors(),
                  .usable_cores = usable_cores(),
                  .busy_elsewhere = reading.busy_elsewhere,
                  .held_here = std::max(threads_held() - n, 0)};
  if (!own_threads_may_spin()) load.others_now = std::max(reading.runnable_now - load.machine.held_here, 0);
  return load;
}

}  // namespace

bool in_decode_loop() { return t_depth > 0; }

DecodeLoop::DecodeLoop() {
  ++t_depth;
  hold_long_spin();
}

DecodeLoop::~DecodeLoop() {
  --t_depth;
  release_long_spin();
}

bool graph_spins_long(int32_t n, const GraphLoad& load) {
  const ThreadCountInputs& m = load.machine;
  const int32_t cpus = std::max(m.usable_cpus, 1);
  const int32_t cores = std::clamp(m.usable_cores, 1, cpus);
  const double per_cpu = static_cast<double>(cores) / cpus;
  const double held = std::max(m.held_here, 0);
  const double free_lately = cores - std::max(m.busy_elsewhere, 0.0) * per_cpu - held;
  if (n > std::lround(free_lately)) return false;
  if (!load.others_now.has_value()) return true;
  const double free_now = cores - std::max(*load.others_now, 0) * per_cpu - held;
  return n <= std::lround(free_now) + 1;
}

GraphSpin::GraphSpin(int32_t n) {
  // One thread has nobody to wait for, and the count is every graph's: it would only make other
  // sessions' threads spin.
  if (n <= 1 || in_decode_loop() || !engine_owns_omp_spin()) return;
  held_ = graph_spins_long(n, machine_load(n));
  if (held_) hold_long_spin();
}

GraphSpin::GraphSpin(int32_t n, const GraphLoad& load) {
  if (n <= 1 || in_decode_loop() || !engine_owns_omp_spin()) return;
  held_ = graph_spins_long(n, load);
  if (held_) hold_long_spin();
}

GraphSpin::~GraphSpin() {
  if (held_) release_long_spin();
}

}  // namespace transcribe
