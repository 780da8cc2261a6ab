#include "engine/testing/bench_support_busy.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

namespace velto::engine_testing {

namespace {

[[noreturn]] void spin_until_ended(pid_t parent, int limit_s) {
  // Ends with the benchmark, however it ends, and after its time limit in any case.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != parent) _exit(0);
  alarm(static_cast<unsigned>(std::max(limit_s, 1)));
  volatile uint64_t x = 1;
  for (;;) x = x * 6364136223846793005ull + 1442695040888963407ull;
}

}  // namespace

BusyLoad::BusyLoad(int processes, int limit_s) {
  const pid_t parent = getpid();
  for (int i = 0; i < std::min(processes, kMax); ++i) {
    const pid_t pid = fork();
    if (pid == 0) spin_until_ended(parent, limit_s);
    if (pid < 0) break;
    pids_[count_++] = pid;
  }
}

BusyLoad::~BusyLoad() {
  for (int i = 0; i < count_; ++i) kill(pids_[i], SIGKILL);
  for (int i = 0; i < count_; ++i) {
    while (waitpid(pids_[i], nullptr, 0) < 0 && errno == EINTR) {
    }
  }
}

}  // namespace velto::engine_testing
