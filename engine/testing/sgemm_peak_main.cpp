// The fp32 matrix peak measured in a process of its own (see bench_support_sgemm.h): prints
// "<GFLOP/s> <OpenBLAS kernel name>" for the thread count given.

#include <cstdio>
#include <cstdlib>

#include "engine/testing/bench_support_sgemm.h"

int main(int argc, char** argv) {
  const int threads = argc == 2 ? std::atoi(argv[1]) : 0;
  if (threads < 1) {
    std::fprintf(stderr, "usage: %s THREADS\n", argv[0]);
    return 2;
  }
  const velto::engine_testing::SgemmPeak peak = velto::engine_testing::measure_sgemm_here(threads);
  std::printf("%.3f %s\n", peak.gflops, peak.kernel.c_str());
  return 0;
}
