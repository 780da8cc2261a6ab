#pragma once
// Yardsticks the engine benchmarks print their numbers against: the process's peak resident
// memory and the CPU back end's F32 matrix-product throughput, measured in the same run.

#include <cstddef>

namespace velto::engine_testing {

// Peak resident memory of the process in MiB.
double peak_rss_mib();
// Starts the peak afresh (writing a random model needs far more memory than using it).
void reset_peak_rss();
// Seconds for one copy of `bytes` of memory, the best of a few: the floor of a decode step that
// reads every decoder weight once.
double one_read_seconds(size_t bytes);

// F32 matrix-product throughput of the CPU back end in GFLOP/s with `threads` threads: a
// [1024 x 1024] by [1024 x 512] product, the best of five.
double matmul_peak_gflops(int threads);

}  // namespace velto::engine_testing
