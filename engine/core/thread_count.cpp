#include "engine/core/thread_count.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cmath>
#include <ctime>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

namespace transcribe {
namespace {

// Shorter windows than this hold too few clock ticks of /proc/stat (100 a second) to tell a busy
// processor from an idle one.
constexpr double kMinWindowS = 0.2;

std::atomic<int32_t> g_held{0};

// Constant-initialised, so the constructor's store is not undone by the file's dynamic
// initialisation, which runs after it.
bool g_engine_chose_spin = false;

// Before OpenMP's runtime reads its variables: it is linked into the program (see
// cmake/third_party.cmake), where constructors with a priority run before those without, its own
// among them. (Where it is a shared library it has read them already, and this only passes the
// setting on to child processes.)
__attribute__((constructor(101))) void set_engine_omp_spin_count() {
  const char* count = engine_omp_spin_count(std::getenv("GOMP_SPINCOUNT"), std::getenv("OMP_WAIT_POLICY"));
  if (count != nullptr) {
    setenv("GOMP_SPINCOUNT", count, 1);
    g_engine_chose_spin = true;
  }
}

cpu_set_t affinity() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0 || CPU_COUNT(&set) == 0) {
    const unsigned n = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < n && i < CPU_SETSIZE; ++i) CPU_SET(i, &set);
  }
  return set;
}

std::string read_file(const char* path) {
  std::ifstream f(path);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

CpuTimes read_cpu_times() {
  static const double ticks = [] {
    const long t = sysconf(_SC_CLK_TCK);
    return t > 0 ? static_cast<double>(t) : 100.0;
  }();
  CpuTimes c = parse_proc_stat(read_file("/proc/stat"), affinity(), ticks);
  timespec own{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &own);
  c.own_s = static_cast<double>(own.tv_sec) + static_cast<double>(own.tv_nsec) * 1e-9;
  c.wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
  return c;
}

// The process's readings: the last one that opened a window, and the estimate of the last
// window closed.
struct LoadReadings {
  std::mutex mu;
  CpuTimes last;         // guarded by mu
  double estimate = 0;   // guarded by mu
  bool have_estimate = false;  // guarded by mu
};

LoadReadings& readings() {
  static LoadReadings r;
  return r;
}

}  // namespace

int32_t choose_thread_count(const ThreadCountInputs& in) {
  const int32_t cpus = std::max(in.usable_cpus, 1);
  const int32_t cores = std::clamp(in.usable_cores, 1, cpus);
  if (in.requested > 0) {
    const int32_t n = std::min(in.requested, cpus);
    return in.decode_loop ? std::min(n, (cores + 1) / 2) : n;
  }
  // A busy logical processor takes its share of a physical core.
  const double busy_cores = std::max(in.busy_elsewhere, 0.0) * cores / cpus;
  const double free = cores - busy_cores - std::max(in.held_here, 0);
  auto n = static_cast<int32_t>(std::lround(free));
  if (in.decode_loop) n = std::min(n - 1, (cores + 1) / 2);
  return std::clamp(n, std::max(1, cores / 4), cores);
}

CpuTimes parse_proc_stat(const std::string& text, const cpu_set_t& cpus, double ticks_per_s) {
  CpuTimes c;
  std::istringstream lines(text);
  std::string line;
  double busy_ticks = 0;
  while (std::getline(lines, line)) {
    if (line.rfind("procs_running ", 0) == 0) {
      c.running = static_cast<int32_t>(std::strtol(line.c_str() + 14, nullptr, 10));
      continue;
    }
    // "cpuN user nice system idle iowait irq softirq steal guest guest_nice" (guest time is
    // in user already); the first line, "cpu ", sums them all.
    if (line.size() < 4 || line.compare(0, 3, "cpu") != 0 || line[3] < '0' || line[3] > '9') continue;
    std::istringstream fields(line.substr(3));
    long cpu = -1;
    unsigned long long user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0, steal = 0;
    fields >> cpu >> user >> nice >> system >> idle >> iowait >> irq >> softirq;
    if (!fields || cpu < 0 || cpu >= CPU_SETSIZE || !CPU_ISSET(static_cast<int>(cpu), &cpus)) continue;
    fields >> steal;  // absent on old kernels
    if (!fields) steal = 0;
    busy_ticks += static_cast<double>(user + nice + system + irq + softirq + steal);
    c.ok = true;
  }
  c.busy_s = busy_ticks / ticks_per_s;
  return c;
}

double busy_between(const CpuTimes& earlier, const CpuTimes& later) {
  const double wall = later.wall_s - earlier.wall_s;
  if (!earlier.ok || !later.ok || wall <= 0) return 0;
  const double others = (later.busy_s - earlier.busy_s) - (later.own_s - earlier.own_s);
  return std::max(others / wall, 0.0);
}

int32_t usable_processors() {
  const cpu_set_t set = affinity();
  return std::max(CPU_COUNT(&set), 1);
}

int32_t usable_cores() {
  // The topology is read again only when the affinity mask changes (taskset, a cpuset).
  static std::mutex mu;
  static cpu_set_t known;  // guarded by mu
  static int32_t count = 0;  // guarded by mu
  const cpu_set_t set = affinity();
  std::lock_guard<std::mutex> lock(mu);
  if (count > 0 && CPU_EQUAL(&set, &known)) return count;
  std::set<std::string> cores;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (!CPU_ISSET(cpu, &set)) continue;
    const std::string dir = "/sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/topology/";
    std::string siblings = read_file((dir + "core_cpus_list").c_str());
    if (siblings.empty()) siblings = read_file((dir + "thread_siblings_list").c_str());
    // A processor whose topology cannot be read counts as a core of its own.
    cores.insert(siblings.empty() ? "cpu" + std::to_string(cpu) : siblings);
  }
  known = set;
  count = std::clamp(static_cast<int32_t>(cores.size()), 1, std::max(CPU_COUNT(&set), 1));
  return count;
}

LoadReading read_load() {
  LoadReadings& r = readings();
  const CpuTimes now = read_cpu_times();
  std::lock_guard<std::mutex> lock(r.mu);
  if (r.last.ok && now.ok && now.wall_s - r.last.wall_s >= kMinWindowS) {
    r.estimate = busy_between(r.last, now);
    r.have_estimate = true;
    r.last = now;
  } else if (!r.last.ok) {
    r.last = now;
  }
  const int32_t runnable = std::max(0, now.running - 1);
  if (r.have_estimate) return {r.estimate, runnable};
  // No window yet: the tasks runnable now, less the one reading and the threads of ours that
  // compute (other threads of ours that happen to be runnable count as load: rarely many).
  return {static_cast<double>(std::max(0, runnable - g_held.load(std::memory_order_relaxed))), runnable};
}

double busy_elsewhere() { return read_load().busy_elsewhere; }

const char* engine_omp_spin_count(const char* gomp_spincount, const char* omp_wait_policy) {
  const auto chosen = [](const char* v) { return v != nullptr && v[0] != '\0'; };
  // As the engine's worker process runs: about ten microseconds of spinning, then a sleep.
  return chosen(gomp_spincount) || chosen(omp_wait_policy) ? nullptr : "1000";
}

bool engine_chose_omp_spin() { return g_engine_chose_spin; }

int32_t threads_held() { return g_held.load(std::memory_order_relaxed); }

ThreadLease::ThreadLease(int32_t n) : n_(std::max(n, 0)) { g_held.fetch_add(n_, std::memory_order_relaxed); }

ThreadLease::~ThreadLease() { g_held.fetch_sub(n_, std::memory_order_relaxed); }

}  // namespace transcribe
