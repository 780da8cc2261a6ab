#pragma once
// How long OpenMP's waiting threads spin before they sleep, chosen by what the computation is.
// The engine's start-up takes a short spin (see engine_omp_spin_count): an encoder's graph has
// nodes long enough that a thread which sleeps early loses nothing, and on cores other programs
// share the spinning threads would take the time the one the scheduler took away needs. A decode
// step is the other kind: many nodes of a few microseconds each, steps back to back, so threads
// that fall asleep at every barrier and between steps spend the step waking up (a 15-thread
// step several times one read of its weights). A decode loop holds a DecodeSpin: while any is
// held, waiting threads spin about a millisecond before they sleep.

#include <cstdint>
#include <optional>

namespace transcribe {

// OpenMP's spin counts the engine sets: the short one of the engine's start-up and a decode
// loop's.
inline constexpr uint64_t kShortSpinCount = 1000;
inline constexpr uint64_t kDecodeSpinCount = 30000;

// Held over a decode loop (any thread; scopes nest and overlap across sessions). Changes nothing
// where the process chose its own spin (GOMP_SPINCOUNT or OMP_WAIT_POLICY) or where the program
// runs another OpenMP runtime than the GCC one linked into it.
class DecodeSpin {
 public:
  DecodeSpin();
  ~DecodeSpin();
  DecodeSpin(const DecodeSpin&) = delete;
  DecodeSpin& operator=(const DecodeSpin&) = delete;
};

// The spin count the OpenMP runtime uses now, when it can be read (the GCC runtime linked in).
std::optional<uint64_t> omp_spin_count_now();

// Whether the engine chose the spin count at start-up (the process chose none).
bool engine_owns_omp_spin();

}  // namespace transcribe
