#pragma once
// What a decode loop and a graph change while they run: how long OpenMP's waiting threads spin
// before they sleep, and how many threads a decode step takes.
//
// The engine's start-up takes a short spin (see engine_omp_spin_count): on cores other programs
// share, spinning threads take the time the one the scheduler took away needs, and a graph runs
// many times slower. On free cores the short spin costs instead: the threads meet after every
// node, and a thread that fell asleep at a barrier spends the next node waking up. A decode step
// is all such nodes, a few microseconds each, steps back to back (a 15-thread step took several
// times one read of its weights); an encoder's or a prompt's graph loses a third (an encoder's
// graph of 10 s on 15 idle threads took 0.25 s against 0.34 s). While any thread holds a
// DecodeLoop or a GraphSpin that judged its threads to fit the free cores, waiting threads spin
// a few hundred microseconds before they sleep.
//
// Spinning threads leave no processor idle, so one that shares its core with another program
// (or whose virtual processor the host gives another guest) waits out a scheduler's slice instead
// of moving to a free one, and every step waits for it. A step is bound by reading its weights,
// which a few cores already do at the memory's speed: a thread holding a DecodeLoop takes no more
// than half the physical cores, of an explicit count too, and on the default count leaves one free
// core beside the others' load (see choose_thread_count). A graph's threads take every core they
// are given, so a GraphSpin spins long only where they fit the cores left free: 15 threads
// beside 5 busy processes on 15 cores took 0.70 s spinning long against 0.49 s sleeping early.

#include <cstdint>
#include <optional>

#include "engine/core/thread_count.h"

namespace transcribe {

// OpenMP's spin counts the engine sets: the short one of the engine's start-up and the long one
// of decode loops and graphs on free cores.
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

// What a graph's choice of spin is made from: the machine as choose_thread_count reads it
// (held_here: the threads of this process's other computations), and the other tasks runnable at
// that reading, where that count can be read (absent while this process's own threads may still
// be spinning after a long spin, when they would count as load).
struct GraphLoad {
  ThreadCountInputs machine;
  std::optional<int32_t> others_now;
};

// Whether a graph on `n` threads spins long: its threads fit the cores that other programs' load
// over the last window and this process's other computations leave free (busy processors scaled
// to cores, rounded to the nearest), and the cores the tasks runnable now leave free, less one
// task of slack (a kernel thread's moment is no program's load).
bool graph_spins_long(int32_t n, const GraphLoad& load);

// Held over one graph's computation on `n` threads, its ThreadLease held already. Inside a decode
// loop it changes nothing (the loop spins long already, and reads no load per step), nor on one
// thread.
class GraphSpin {
 public:
  explicit GraphSpin(int32_t n);
  GraphSpin(int32_t n, const GraphLoad& load);  // the load given (tests)
  ~GraphSpin();
  GraphSpin(const GraphSpin&) = delete;
  GraphSpin& operator=(const GraphSpin&) = delete;

 private:
  bool held_ = false;
};

// Whether the calling thread holds a DecodeLoop.
bool in_decode_loop();

}  // namespace transcribe
