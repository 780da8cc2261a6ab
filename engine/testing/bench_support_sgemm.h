#pragma once
// The fp32 matrix peak every engine benchmark sets its encoder against: OpenBLAS sgemm on square
// matrices large enough to run at full speed, measured in the same run as the engine. OpenBLAS
// is linked by the benchmarks only (velto_engine_benchkit); the engine never calls it.

namespace velto::engine_testing {

// Side of the square product: large enough that packing and thread start-up vanish in it.
inline constexpr int kSgemmPeakSize = 4096;

// GFLOP/s of one kSgemmPeakSize³ sgemm on `threads` threads, the best of three, measured afresh
// at each call so that it sees the load the case beside it saw. Prints the figure on stderr.
// Its three matrices take 192 MiB: read the peak resident memory before calling it.
double sgemm_peak_gflops(int threads);

}  // namespace velto::engine_testing
