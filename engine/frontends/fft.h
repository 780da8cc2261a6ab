// FFTs of the audio front ends: radix-2 for power-of-two sizes, and a halving transform for any
// size (sizes are fixed by the model files, so no general-purpose FFT library is needed).
#pragma once

#include <complex>
#include <cstdint>
#include <vector>

namespace transcribe::frontend {

bool is_power_of_two(int64_t n);

// In-place forward transform X_k = sum_j x_j e^{-2 pi i jk/n}, unscaled, of n (a power of two)
// values: bit-reversal permutation, then butterflies for spans 2, 4, ... n with the twiddle
// advanced by multiplying with e^{-2 pi i/span}.
void fft_radix2(std::complex<double>* data, int n);

// Power spectra of real frames of length n (a power of two, at least 2) through one complex
// transform of n/2 points. Read-only once built; share one per call across threads.
class RealPowerSpectrum {
 public:
  explicit RealPowerSpectrum(int n);

  int size() const { return n_; }

  // power[k] = |X_k|^2 for k = 0..n/2. `work` must hold n/2 values.
  void compute(const double* frame, std::complex<double>* work, float* power) const;

 private:
  int n_;
  std::vector<std::complex<double>> twiddles_;  // e^{-2 pi i k/n}, k < n/2
};

// Forward transform X_k = sum_j x_j e^{-2 pi i jk/n}, unscaled, of n >= 1 real values of any
// size: an even size splits into its even and odd samples, transformed recursively and combined
// with the twiddles e^{-2 pi i k/n}; an odd size is summed directly. `out` receives n values and
// `scratch` must hold n values; both may not overlap `x`.
void fft_any_size(const double* x, int n, std::complex<double>* out, std::complex<double>* scratch);

}  // namespace transcribe::frontend
