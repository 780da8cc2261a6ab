#pragma once
// What a decode loop changes while it runs: how long OpenMP's waiting threads spin before they
// sleep, and how many threads a step takes.
//
// The engine's start-up takes a short spin (see engine_omp_spin_count): an encoder's graph has
// nodes long enough that a thread which sleeps early loses nothing, and on cores other programs
// share the spinning threads would take the time the one the scheduler took away needs. A decode
// step is the other kind: many nodes of a few microseconds each, steps back to back, so threads
// that fall asleep at every barrier and between steps spend the step waking up (a 15-thread step
// took several times one read of its weights). While any thread holds a DecodeLoop, waiting
// threads spin about a millisecond before they sleep.
//
// Spinning threads leave no processor idle, so one that shares its core with another program
// (or whose virtual processor the host gives another guest) waits out a scheduler's slice instead
// of moving to a free one, and every step waits for it. A step is bound by reading its weights,
// which a few cores already do at the memory's speed: a thread holding a DecodeLoop takes no more
// than half the physical cores, of an explicit count too, and on the default count leaves one free
// core beside the others' load (see choose_thread_count).

#include <cstdint>

namespace transcribe {

// OpenMP's spin counts the engine sets: the short one of the engine's start-up and a decode
// loop's.
inline constexpr uint64_t kShortSpinCount = 1000;
inline constexpr uint64_t kDecodeSpinCount = 30000;

// Held over a decode loop, on the thread that runs it (scopes nest, and overlap across
// sessions). The spin changes nowhere the process chose its own (GOMP_SPINCOUNT or
// OMP_WAIT_POLICY) or the program runs another OpenMP runtime than the GCC one linked into it.
class DecodeLoop {
 public:
  DecodeLoop();
  ~DecodeLoop();
  DecodeLoop(const DecodeLoop&) = delete;
  DecodeLoop& operator=(const DecodeLoop&) = delete;
};

// Whether the calling thread holds a DecodeLoop.
bool in_decode_loop();

}  // namespace transcribe
