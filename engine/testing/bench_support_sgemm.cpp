#include "engine/testing/bench_support_sgemm.h"

#include <cblas.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <vector>

namespace velto::engine_testing {

double sgemm_peak_gflops(int threads) {
  const int n = kSgemmPeakSize;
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
  const double gflops = 2.0 * n * static_cast<double>(n) * n / best / 1e9;
  std::fprintf(stderr, "fp32 matrix peak (OpenBLAS sgemm %d^3): %.1f GFLOPS on %d thread%s\n", n, gflops, threads,
               threads == 1 ? "" : "s");
  return gflops;
}

}  // namespace velto::engine_testing
