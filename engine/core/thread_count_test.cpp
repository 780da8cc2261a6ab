// The thread count a computation takes: explicit counts, usable and physical cores, other
// programs' load and this process's other computations; and the readings the load comes from.

#include "engine/core/thread_count.h"

#include <sched.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/core/backend.h"
#include "engine/core/decode_loop.h"
#include "support/process.h"

// GCC's OpenMP runtime, whose spin count the engine sets (clang's builds leave it out).
#if defined(__GNUC__) && !defined(__clang__) && __has_include(<omp.h>)
#include <omp.h>
#define VELTO_GCC_OPENMP 1
#else
#define VELTO_GCC_OPENMP 0
#endif

namespace transcribe {
namespace {

TEST(ThreadCount, ChoiceTable) {
  struct Case {
    const char* what;
    ThreadCountInputs in;
    int32_t want;
  };
  const Case cases[] = {
      {"explicit count kept", {.requested = 4, .usable_cpus = 15, .usable_cores = 15, .busy_elsewhere = 10}, 4},
      {"explicit count up to the usable processors", {.requested = 64, .usable_cpus = 15, .usable_cores = 15}, 15},
      {"explicit count on SMT keeps logical processors", {.requested = 16, .usable_cpus = 16, .usable_cores = 8}, 16},
      {"idle machine: every core", {.usable_cpus = 15, .usable_cores = 15}, 15},
      {"background noise rounds away", {.usable_cpus = 15, .usable_cores = 15, .busy_elsewhere = 0.4}, 15},
      {"a third of the cores busy", {.usable_cpus = 15, .usable_cores = 15, .busy_elsewhere = 5}, 10},
      {"partly busy cores round to the nearest", {.usable_cpus = 15, .usable_cores = 15, .busy_elsewhere = 4.6}, 10},
      {"SMT: one thread per physical core", {.usable_cpus = 16, .usable_cores = 8}, 8},
      {"SMT: busy logical processors scale to cores",
       {.usable_cpus = 16, .usable_cores = 8, .busy_elsewhere = 8},
       4},
      {"another session's threads", {.usable_cpus = 15, .usable_cores = 15, .held_here = 6}, 9},
      {"load and another session", {.usable_cpus = 15, .usable_cores = 15, .busy_elsewhere = 3, .held_here = 6}, 6},
      {"fully loaded: a quarter of the cores", {.usable_cpus = 15, .usable_cores = 15, .busy_elsewhere = 60}, 3},
      {"one core, loaded", {.usable_cpus = 1, .usable_cores = 1, .busy_elsewhere = 5}, 1},
      {"two cores, one busy", {.usable_cpus = 2, .usable_cores = 2, .busy_elsewhere = 1}, 1},
      {"pinned to two of an SMT pair", {.usable_cpus = 2, .usable_cores = 1}, 1},
      {"cores above processors are clamped", {.usable_cpus = 4, .usable_cores = 9}, 4},
      {"nonsense inputs still give one", {.usable_cpus = 0, .usable_cores = 0, .busy_elsewhere = -3, .held_here = -2}, 1},
      // A decode loop's step: at most half the cores, one free core left beside the load.
      {"decode, idle: half the cores, rounded up", {.usable_cpus = 15, .usable_cores = 15, .decode_loop = true}, 8},
      {"decode, a third busy: half still fits",
       {.usable_cpus = 15, .usable_cores = 15, .busy_elsewhere = 5, .decode_loop = true},
       8},
      {"decode, two thirds busy: one core left free",
       {.usable_cpus = 15, .usable_cores = 15, .busy_elsewhere = 10, .decode_loop = true},
       4},
      {"decode, fully loaded: the same floor", {.usable_cpus = 15, .usable_cores = 15, .busy_elsewhere = 60, .decode_loop = true}, 3},
      {"decode, SMT: half the physical cores", {.usable_cpus = 16, .usable_cores = 8, .decode_loop = true}, 4},
      {"decode, one core", {.usable_cpus = 1, .usable_cores = 1, .decode_loop = true}, 1},
      {"decode, explicit count up to half the cores",
       {.requested = 15, .usable_cpus = 15, .usable_cores = 15, .decode_loop = true},
       8},
      {"decode, a smaller explicit count kept", {.requested = 3, .usable_cpus = 15, .usable_cores = 15, .decode_loop = true}, 3},
      {"decode, explicit on SMT: half the physical cores",
       {.requested = 16, .usable_cpus = 16, .usable_cores = 8, .decode_loop = true},
       4},
  };
  for (const Case& c : cases) EXPECT_EQ(choose_thread_count(c.in), c.want) << c.what;
}

// A graph's threads spin long only where they fit the cores left free, by the last window's load
// and by the tasks runnable now.
TEST(ThreadCount, GraphSpinsLongOnlyOnFreeCores) {
  struct Case {
    const char* what;
    int32_t n;
    GraphLoad load;
    bool want;
  };
  const ThreadCountInputs idle{.usable_cpus = 15, .usable_cores = 15};
  const ThreadCountInputs third_busy{.usable_cpus = 15, .usable_cores = 15, .busy_elsewhere = 5};
  const Case cases[] = {
      {"idle: every core", 15, {idle, 0}, true},
      {"idle, and a kernel thread runnable for a moment", 15, {idle, 1}, true},
      {"idle lately, but two programs runnable now", 15, {idle, 2}, false},
      {"idle lately, runnable tasks unreadable while ours spin", 15, {idle, std::nullopt}, true},
      {"background noise lately", 15, {{.usable_cpus = 15, .usable_cores = 15, .busy_elsewhere = 0.4}, 0}, true},
      {"a third busy: every core does not fit", 15, {third_busy, 5}, false},
      {"a third busy: the free cores fit", 10, {third_busy, 5}, true},
      {"a third busy: one past the free cores", 11, {third_busy, std::nullopt}, false},
      {"busy lately, idle now: the window still counts", 15, {third_busy, 0}, false},
      {"another session holds cores", 10, {{.usable_cpus = 15, .usable_cores = 15, .held_here = 6}, 0}, false},
      {"another session leaves room", 9, {{.usable_cpus = 15, .usable_cores = 15, .held_here = 6}, 0}, true},
      {"SMT: threads past the physical cores", 12, {{.usable_cpus = 16, .usable_cores = 8}, 0}, false},
      {"SMT: busy processors scale to cores", 6,
       {{.usable_cpus = 16, .usable_cores = 8, .busy_elsewhere = 4}, 4}, true},
      {"SMT: runnable tasks scale to cores", 6, {{.usable_cpus = 16, .usable_cores = 8}, 8}, false},
      {"fully loaded", 3, {{.usable_cpus = 15, .usable_cores = 15, .busy_elsewhere = 60}, 60}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(graph_spins_long(c.n, c.load), c.want) << c.what;
}

cpu_set_t cpus_of(std::initializer_list<int> ids) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int id : ids) CPU_SET(id, &set);
  return set;
}

TEST(ThreadCount, ProcStatReadsTheUsableProcessors) {
  const std::string stat =
      "cpu  900 0 300 5000 10 0 0 40 0 0\n"
      "cpu0 100 10 50 1000 5 1 2 3 0 0\n"
      "cpu1 200 0 100 900 5 0 0 30 7 0\n"
      "cpu2 600 0 150 3100 0 0 0 7 0 0\n"
      "intr 12345 0 0\n"
      "ctxt 999\n"
      "procs_running 7\n"
      "procs_blocked 1\n";
  struct Case {
    const char* what;
    cpu_set_t cpus;
    double busy_s;
  };
  const Case cases[] = {
      // user + nice + system + irq + softirq + steal; idle and iowait are free time.
      {"one processor", cpus_of({0}), (100 + 10 + 50 + 1 + 2 + 3) / 100.0},
      {"two of three", cpus_of({0, 2}), (166 + 757) / 100.0},
      {"guest time is not counted twice", cpus_of({1}), (200 + 100 + 30) / 100.0},
  };
  for (const Case& c : cases) {
    const CpuTimes t = parse_proc_stat(stat, c.cpus, 100.0);
    EXPECT_TRUE(t.ok) << c.what;
    EXPECT_DOUBLE_EQ(t.busy_s, c.busy_s) << c.what;
    EXPECT_EQ(t.running, 7) << c.what;
  }
  EXPECT_FALSE(parse_proc_stat(stat, cpus_of({5}), 100.0).ok);
  EXPECT_FALSE(parse_proc_stat("garbage\ncpu x y\n", cpus_of({0}), 100.0).ok);
  // An old kernel's line without steal time.
  EXPECT_DOUBLE_EQ(parse_proc_stat("cpu0 10 0 5 100 0 0 0\n", cpus_of({0}), 100.0).busy_s, 0.15);
}

TEST(ThreadCount, LoadBetweenReadingsLeavesOurOwnOut) {
  const CpuTimes a{.wall_s = 10.0, .busy_s = 100.0, .own_s = 3.0, .ok = true};
  struct Case {
    const char* what;
    CpuTimes b;
    double want;
  };
  const Case cases[] = {
      {"others took 5 processors over 2 s", {.wall_s = 12.0, .busy_s = 110.0, .own_s = 3.0, .ok = true}, 5.0},
      {"our own time is left out", {.wall_s = 12.0, .busy_s = 130.0, .own_s = 23.0, .ok = true}, 5.0},
      {"never below zero (tick rounding)", {.wall_s = 12.0, .busy_s = 101.0, .own_s = 3.5, .ok = true}, 0.25},
      {"rounding below our own time", {.wall_s = 12.0, .busy_s = 101.0, .own_s = 5.0, .ok = true}, 0.0},
      {"no time passed", {.wall_s = 10.0, .busy_s = 110.0, .own_s = 3.0, .ok = true}, 0.0},
      {"a failed reading", {.wall_s = 12.0, .busy_s = 110.0, .own_s = 3.0, .ok = false}, 0.0},
  };
  for (const Case& c : cases) EXPECT_DOUBLE_EQ(busy_between(a, c.b), c.want) << c.what;
}

TEST(ThreadCount, LeasesCountWhileHeld) {
  const int32_t before = threads_held();
  {
    const ThreadLease a(5);
    EXPECT_EQ(threads_held(), before + 5);
    {
      const ThreadLease b(3);
      EXPECT_EQ(threads_held(), before + 8);
    }
    EXPECT_EQ(threads_held(), before + 5);
  }
  EXPECT_EQ(threads_held(), before);
}

TEST(ThreadCount, MachineReadings) {
  const int32_t cpus = usable_processors(), cores = usable_cores();
  EXPECT_GE(cpus, 1);
  EXPECT_GE(cores, 1);
  EXPECT_LE(cores, cpus);
  EXPECT_GE(busy_elsewhere(), 0.0);
  // The default follows the usable cores, never above them nor below a quarter of them.
  const int32_t n = resolve_thread_count(0);
  EXPECT_GE(n, std::max(1, cores / 4));
  EXPECT_LE(n, cores);
  // An explicit count is kept while another computation holds threads.
  const ThreadLease held(cpus);
  EXPECT_EQ(resolve_thread_count(1), 1);
  EXPECT_EQ(resolve_thread_count(cpus), cpus);
  EXPECT_EQ(resolve_thread_count(0), std::max(1, cores / 4));
}

TEST(ThreadCount, OpenMpSpinCountChoice) {
  struct Case {
    const char* what;
    const char* spincount;
    const char* wait_policy;
    const char* want;
  };
  const Case cases[] = {
      {"neither chosen: the engine's short spin", nullptr, nullptr, "1000"},
      {"empty values are no choice", "", "", "1000"},
      {"the process's spin count stands", "5", nullptr, nullptr},
      {"the process's wait policy stands", nullptr, "active", nullptr},
      {"a passive policy stands", nullptr, "PASSIVE", nullptr},
      {"both chosen", "300000", "active", nullptr},
  };
  for (const Case& c : cases) {
    const char* got = engine_omp_spin_count(c.spincount, c.wait_policy);
    EXPECT_STREQ(got, c.want) << c.what;
  }
}

// In a child copy of this program, once every constructor has run: what OpenMP's runtime itself
// takes as its spin count, as it prints it, at start; in a decode loop's scope; in a second scope
// held with it; after the first is let go; and after both.
class OmpSpinChild : public ::testing::Environment {
 public:
  void SetUp() override {
    if (std::getenv("VELTO_OMP_SPIN_CHILD") == nullptr) return;
#if VELTO_GCC_OPENMP
    omp_display_env(1);
    {
      auto outer = std::make_unique<DecodeLoop>();
      omp_display_env(1);
      {
        const DecodeLoop inner;
        omp_display_env(1);
        outer.reset();
        omp_display_env(1);
      }
      omp_display_env(1);
    }
    const GraphLoad idle{{.usable_cpus = 4, .usable_cores = 4}, 0};
    const GraphLoad busy{{.usable_cpus = 4, .usable_cores = 4, .busy_elsewhere = 3}, 3};
    {
      const GraphSpin spin(4, idle);
      omp_display_env(1);
    }
    omp_display_env(1);
    {
      const GraphSpin spin(4, busy);
      omp_display_env(1);
    }
    {
      const GraphSpin one_thread(1, idle);
      omp_display_env(1);
    }
    {
      const DecodeLoop loop;
      { const GraphSpin spin(4, idle); }
      omp_display_env(1);
    }
    omp_display_env(1);
#endif
    std::fflush(stderr);
    std::_Exit(0);
  }
};

// The spin counts omp_display_env printed, in order.
[[maybe_unused]] std::vector<std::string> printed_spin_counts(const std::string& err) {
  std::vector<std::string> counts;
  const std::string key = "GOMP_SPINCOUNT = '";
  for (size_t at = err.find(key); at != std::string::npos; at = err.find(key, at + 1)) {
    const size_t from = at + key.size();
    counts.push_back(err.substr(from, err.find('\'', from) - from));
  }
  return counts;
}
[[maybe_unused]] ::testing::Environment* const kOmpSpinChild = ::testing::AddGlobalTestEnvironment(new OmpSpinChild);

// The program's OpenMP runtime starts with the engine's spin count unless the environment chose
// one: the few milliseconds of OpenMP's default spinning make graphs many times slower on cores
// other programs share, in any program that links the engine. While a decode loop runs, or a graph
// whose threads fit the free cores, it spins longer, and the short spin is back once the last has
// ended.
TEST(ThreadCount, OpenMpRuntimeStartsWithTheEngineSpinCountAndDecodeLoopsSpinLonger) {
#if !VELTO_GCC_OPENMP
  GTEST_SKIP() << "the spin count is GCC's OpenMP runtime's";
#else
  struct Case {
    const char* what;
    std::optional<std::string> spincount, wait_policy;
    // As omp_display_env prints it: at start, in a decode loop, in two overlapping ones, in the
    // second alone, after both; in a graph on idle cores, after it, in a graph on busy cores, in
    // a one-thread graph, in a decode loop after a graph inside it ended, after the loop.
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"neither chosen",
       std::nullopt,
       std::nullopt,
       {"1000", "30000", "30000", "30000", "1000", "30000", "1000", "1000", "1000", "30000", "1000"}},
      {"a spin count chosen", "7", std::nullopt, std::vector<std::string>(11, "7")},
      {"an active policy chosen", std::nullopt, "active", std::vector<std::string>(11, "30000000000")},
      {"a passive policy chosen", std::nullopt, "passive", std::vector<std::string>(11, "0")},
  };
  for (const Case& c : cases) {
    velto::testing_support::ProcessOptions options;
    options.env = {{"VELTO_OMP_SPIN_CHILD", "1"}, {"GOMP_SPINCOUNT", c.spincount}, {"OMP_WAIT_POLICY", c.wait_policy}};
    const auto result = velto::testing_support::run_process({"/proc/self/exe"}, options);
    EXPECT_EQ(result.exit_code, 0) << c.what << "\n" << result.err;
    EXPECT_EQ(printed_spin_counts(result.err), c.want) << c.what << "\n" << result.err;
  }
#endif
}

}  // namespace
}  // namespace transcribe
