#pragma once
// How many threads a computation takes. An explicit count is kept (up to the processors this
// process may run on). The default takes the cores that are free: the physical cores this process
// may run on, less what other programs kept busy over the last moments and the threads this
// process's other computations hold right now. The graph's threads meet after every node, so one
// thread on a core another program keeps busy stalls all the others while it waits for the
// scheduler; a thread too few costs far less than one too many.

#include <sched.h>

#include <cstdint>
#include <string>

namespace transcribe {

// What the choice is made from (measured by the engine, or given by a test).
struct ThreadCountInputs {
  int32_t requested = 0;       // > 0: an explicit count; otherwise the default
  int32_t usable_cpus = 1;     // logical processors in the process's affinity mask
  int32_t usable_cores = 1;    // physical cores among them (fewer than usable_cpus with SMT)
  double busy_elsewhere = 0;   // logical processors' worth of time other processes took lately
  int32_t held_here = 0;       // threads this process's other computations run now
  bool decode_loop = false;    // the computation is a decode loop's step (see decode_loop.h)
};

// The thread count for `in`: an explicit request up to usable_cpus (in a decode loop, up to half
// the cores, rounded up: past the cores that read memory at its speed a step gains nothing, and
// every processor a step holds is one more that a program or another guest of the host can take
// away from under it, stalling all the others at the next barrier); the default is the free
// physical cores (busy processors scaled to cores, rounded to the nearest), never fewer than a
// quarter of the usable cores (a fully loaded machine still gets its share) and at least 1. In a
// decode loop the default is one fewer than the free cores, and at most half the cores (rounded
// up), within the same floor.
int32_t choose_thread_count(const ThreadCountInputs& in);

// The CPU time of a set of processors (from /proc/stat) and of this process, read together.
struct CpuTimes {
  double wall_s = 0;   // steady clock
  double busy_s = 0;   // the processors' time not idle (steal included: another guest had it)
  double own_s = 0;    // this process's CPU time
  int32_t running = 0; // tasks runnable system-wide at the reading (procs_running), ourselves included
  bool ok = false;
};

// Parses /proc/stat's text for the processors in `cpus` (busy_s in seconds of `ticks_per_s`,
// `running` from procs_running); ok is false when no line of theirs is found.
CpuTimes parse_proc_stat(const std::string& text, const cpu_set_t& cpus, double ticks_per_s);

// Processors' worth of CPU time that other processes took between two readings (>= 0).
double busy_between(const CpuTimes& earlier, const CpuTimes& later);

// Logical processors in the affinity mask, and the physical cores among them (from sysfs
// topology; a processor whose topology cannot be read counts as a core). Both follow the mask.
int32_t usable_processors();
int32_t usable_cores();

// Other processes' load on the usable processors: the last estimate over a window of at least
// 200 ms between calls (any thread; readings are shared by the process). Before a window exists
// it counts the tasks runnable now beyond this process's own.
double busy_elsewhere();

// busy_elsewhere's estimate, with the tasks runnable at the same reading besides the reading
// thread (procs_running less one; this process's other runnable threads among them).
struct LoadReading {
  double busy_elsewhere = 0;
  int32_t runnable_now = 0;
};
LoadReading read_load();

// The spin count OpenMP's threads are to keep while they wait at a barrier or for the next
// graph, given the process's GOMP_SPINCOUNT and OMP_WAIT_POLICY (null: unset): the engine's own
// short spin when the process chose neither, otherwise null (the process's choice stands).
// OpenMP's default spins some milliseconds at every barrier: on cores that other programs share,
// the spinning threads take the time the one the scheduler took away needs to catch up, and a
// graph runs many times slower. The runtime reads its variables once, as it starts; the engine
// links it into the program and sets this one at start-up, before it starts (for a program that
// links the engine as much as for the engine's worker).
const char* engine_omp_spin_count(const char* gomp_spincount, const char* omp_wait_policy);

// Whether the start-up set the spin count (the process had chosen none).
bool engine_chose_omp_spin();

// Threads this process's computations hold now (see ThreadLease).
int32_t threads_held();

// Holds `n` threads in the process's count while a computation runs, so that another
// computation starting meanwhile leaves them their cores.
class ThreadLease {
 public:
  explicit ThreadLease(int32_t n);
  ~ThreadLease();
  ThreadLease(const ThreadLease&) = delete;
  ThreadLease& operator=(const ThreadLease&) = delete;

 private:
  int32_t n_;
};

}  // namespace transcribe
