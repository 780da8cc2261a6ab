/*
 * Times an OpenBLAS matrix product, in a spawned child when that works and in the calling process
 * otherwise. The child writes its figure and kernel name to standard output, which a pipe carries
 * back to be parsed. Any failure on that path, or a build without the child's executable, leads to
 * the local measurement, and the result records which of the two it was.
 */
#include "engine/testing/bench_support_sgemm.h"

#include <cblas.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern "C" char* openblas_get_corename(void);
extern char** environ;

namespace velto::engine_testing {

namespace {

#ifdef VELTO_SGEMM_PEAK_EXE
// The child's environment: this one's, without the variables that choose OpenBLAS's kernels.
std::vector<std::string> peak_environment() {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string entry = *e;
    // The trailing = keeps the match to the whole variable name, so a longer name with the same
    // beginning is passed on.
    if (entry.rfind("OPENBLAS_CORETYPE=", 0) == 0 || entry.rfind("OPENBLAS_L2_SIZE=", 0) == 0) continue;
    env.push_back(entry);
  }
  return env;
}
#endif

// The child's answer, "<gflops> <kernel>"; false when it could not be run or said nothing.
bool measure_apart(int threads, SgemmPeak* out) {
#ifdef VELTO_SGEMM_PEAK_EXE
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The duplicate on standard output does not inherit close-on-exec, so it survives the exec while
  // both original pipe ends close in the child.
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  const std::string exe = VELTO_SGEMM_PEAK_EXE, count = std::to_string(threads);
  std::vector<std::string> env = peak_environment();
  std::vector<char*> envp, argv{const_cast<char*>(exe.c_str()), const_cast<char*>(count.c_str()), nullptr};
  // These pointers lead into the strings of env, which must stay unchanged and alive until the
  // spawn returns.
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // While this process holds a write end, the read loop below would never see the end of the
  // output.
  close(fds[1]);
  std::string text;
  if (spawned == 0) {
    char buf[256];
    ssize_t n = 0;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A child that failed may still have printed something; clearing it makes the parse below
    // fail, and the caller measures here instead.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) text.clear();
  }
  close(fds[0]);
  char kernel[64] = {};
  double gflops = 0;
  // Written as a negation so that a NaN is refused along with zero and negative figures.
  if (std::sscanf(text.c_str(), "%lf %63s", &gflops, kernel) != 2 || !(gflops > 0)) return false;
  *out = {gflops, kernel, true};
  return true;
#else
  (void)threads, (void)out;
  return false;
#endif
}

}  // namespace

SgemmPeak measure_sgemm_here(int threads) {
  const int n = kSgemmPeakSize;
  // 4096² is 16,777,216 floats, 64 MiB for each matrix.
  const size_t count = static_cast<size_t>(n) * n;
  std::vector<float> a(count), b(count), c(count);
  for (size_t i = 0; i < count; ++i) {
    a[i] = static_cast<float>(std::sin(0.001 * static_cast<double>(i)));
    b[i] = static_cast<float>(std::cos(0.001 * static_cast<double>(i)));
  }
  openblas_set_num_threads(threads);
  double best = 1e30;
  for (int rep = 0; rep < 3; ++rep) {
    const auto t0 = std::chrono::steady_clock::now();
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, n, n, n, 1.0f, a.data(), n, b.data(), n, 0.0f, c.data(), n);
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  // OpenBLAS's own workers go back to sleep; the engine's threads run next.
  openblas_set_num_threads(1);
  const char* core = openblas_get_corename();
  // Each of the n³ steps is a multiply and an add: 2·4096³ is about 137.4e9 operations, so a best
  // pass of 0.5 s gives about 275 GFLOPS. Starting from 2.0 keeps the product in double, as n³
  // would overflow an int.
  return {2.0 * n * static_cast<double>(n) * n / best / 1e9, core != nullptr ? core : "?", false};
}

SgemmPeak sgemm_peak(int threads) {
  SgemmPeak peak;
  if (!measure_apart(threads, &peak)) peak = measure_sgemm_here(threads);
  std::fprintf(stderr, "fp32 matrix peak (OpenBLAS sgemm %d^3, %s kernels%s): %.1f GFLOPS on %d thread%s\n",
               kSgemmPeakSize, peak.kernel.c_str(),
               peak.apart ? ", a process of its own without OPENBLAS_CORETYPE and OPENBLAS_L2_SIZE"
                          : ", in this process: the child failed",
               peak.gflops, threads, threads == 1 ? "" : "s");
  return peak;
}

double sgemm_peak_gflops(int threads) { return sgemm_peak(threads).gflops; }

}  // namespace velto::engine_testing
