#include "engine/core/decode_loop.h"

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

// The engine sets the spin count where it chose it at start-up and can reach the runtime's.
bool engine_owns_omp_spin() { return engine_chose_omp_spin() && &gomp_spin_count_var != nullptr; }

// The long spin while any DecodeLoop is held.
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

bool in_decode_loop() { return t_depth > 0; }

DecodeLoop::DecodeLoop() {
  ++t_depth;
  hold_long_spin();
}

DecodeLoop::~DecodeLoop() {
  --t_depth;
  release_long_spin();
}

}  // namespace transcribe
