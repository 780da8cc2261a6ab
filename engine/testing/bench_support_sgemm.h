#pragma once
// The fp32 matrix peak every engine benchmark sets its encoder against: OpenBLAS sgemm on square
// matrices large enough to run at full speed, measured in the same run as the engine. OpenBLAS
// is linked by the benchmarks only (velto_engine_benchkit); the engine never calls it.
//
// The peak is the machine's own: OpenBLAS picks its kernels once, when it loads, and
// OPENBLAS_CORETYPE or OPENBLAS_L2_SIZE in the environment (set on some machines to keep its
// tests repeatable) can force slower ones than the CPU has. So the peak is measured in a child
// process started without those two variables; the benchmark's own environment stays as it is.

#include <string>

namespace velto::engine_testing {

// Side of the square product: large enough that packing and thread start-up vanish in it.
inline constexpr int kSgemmPeakSize = 4096;

struct SgemmPeak {
  double gflops = 0;
  std::string kernel;   // OpenBLAS's name for the kernels that ran ("SkylakeX", "Haswell", ...)
  bool apart = false;   // measured in the child process (false: in this one, the child failing)
};

// GFLOP/s of one kSgemmPeakSize³ sgemm on `threads` threads, the best of three, measured afresh
// at each call so that it sees the load the case beside it saw. Prints the figure and the kernel
// on stderr. In this process its three matrices would take 192 MiB; the child's are its own.
SgemmPeak sgemm_peak(int threads);
double sgemm_peak_gflops(int threads);

// The measurement itself, in the calling process with the kernels OpenBLAS chose at its load
// (the child's main calls it).
SgemmPeak measure_sgemm_here(int threads);

}  // namespace velto::engine_testing
