/*
 * Computes forward Fourier transforms in double precision by two routes. Power-of-two frames go
 * through RealPowerSpectrum, which packs a real frame into a half-length complex one, runs the
 * in-place radix-2 transform and separates the result into power values. Other sizes go through a
 * recursion that halves until the length is odd. Working buffers come from the caller.
 */
#include "engine/frontends/fft.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <utility>

namespace transcribe::frontend {

// n & (n - 1) clears the lowest set bit, so 12 leaves 8 and 8 leaves 0; zero would pass that test,
// hence n > 0.
bool is_power_of_two(int64_t n) { return n > 0 && (n & (n - 1)) == 0; }

void fft_radix2(std::complex<double>* data, int n) {
  // j tracks the bit reversal of i by adding one from the top bit down: for n = 8 it runs 4, 2, 6,
  // 1, 5, 3, 7. Swapping only when i < j exchanges each pair once; a second swap would undo it.
  for (int i = 1, j = 0; i < n; ++i) {
    int bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) std::swap(data[i], data[j]);
  }
  for (int span = 2; span <= n; span <<= 1) {
    const double angle = -2.0 * M_PI / span;
    const std::complex<double> step(std::cos(angle), std::sin(angle));
    const int half = span / 2;
    for (int start = 0; start < n; start += span) {
      std::complex<double> w(1.0, 0.0);
      for (int k = 0; k < half; ++k) {
        const std::complex<double> t = w * data[start + k + half];
        data[start + k + half] = data[start + k] - t;
        data[start + k] += t;
        w *= step;
      }
    }
  }
}

RealPowerSpectrum::RealPowerSpectrum(int n) : n_(n), twiddles_(static_cast<std::size_t>(n / 2)) {
  for (int k = 0; k < n / 2; ++k) {
    const double angle = -2.0 * M_PI * k / n;
    twiddles_[static_cast<std::size_t>(k)] = {std::cos(angle), std::sin(angle)};
  }
}

void RealPowerSpectrum::compute(const double* frame, std::complex<double>* work, float* power) const {
  const int m = n_ / 2;
  // Even samples as the real part, odd samples as the imaginary part.
  for (int j = 0; j < m; ++j) work[j] = {frame[2 * j], frame[2 * j + 1]};
  fft_radix2(work, m);
  const double re0 = work[0].real();
  const double im0 = work[0].imag();
  // Bin 0 is the even sum plus the odd sum and bin m their difference: the frame {3, 1} gives 16
  // and 4.
  power[0] = static_cast<float>((re0 + im0) * (re0 + im0));
  power[m] = static_cast<float>((re0 - im0) * (re0 - im0));
  for (int k = 1; k < m; ++k) {
    const std::complex<double> z = work[k];
    const std::complex<double> zc = std::conj(work[m - k]);
    // The packed transform is E + iO, with E and O the spectra of the even and odd samples. Both
    // come from real input, so conjugating the mirrored bin m - k gives E - iO; the half sum is E,
    // and the half difference times -i is O.
    const std::complex<double> even = 0.5 * (z + zc);
    const std::complex<double> odd = std::complex<double>(0.0, -0.5) * (z - zc);
    power[k] = static_cast<float>(std::norm(even + twiddles_[static_cast<std::size_t>(k)] * odd));
  }
}

namespace {

// The transform of x[0], x[stride], ... (n values) into out[0..n); scratch holds n values and is
// free again on return, so the two halves of a split can share it.
void fft_strided(const double* x, int stride, int n, std::complex<double>* out, std::complex<double>* scratch) {
  if (n == 1) {
    out[0] = x[0];
    return;
  }
  // The direct sum takes n * n steps, so cost depends on the odd factor left: 400 halves four
  // times into 16 sums of 25 points.
  if (n % 2 != 0) {
    for (int k = 0; k < n; ++k) {
      std::complex<double> sum(0.0, 0.0);
      for (int j = 0; j < n; ++j) {
        // jk mod n keeps the angle small, so large sizes lose no precision to it.
        const double angle = -2.0 * M_PI * static_cast<double>((static_cast<int64_t>(j) * k) % n) / n;
        sum += x[static_cast<std::ptrdiff_t>(j) * stride] * std::complex<double>(std::cos(angle), std::sin(angle));
      }
      out[k] = sum;
    }
    return;
  }
  const int half = n / 2;
  fft_strided(x, 2 * stride, half, out, scratch);
  fft_strided(x + stride, 2 * stride, half, out + half, scratch);
  for (int k = 0; k < half; ++k) {
    const double angle = -2.0 * M_PI * k / n;
    const std::complex<double> odd = std::complex<double>(std::cos(angle), std::sin(angle)) * out[half + k];
    scratch[k] = out[k] + odd;
    scratch[k + half] = out[k] - odd;
  }
  std::copy_n(scratch, n, out);
}

}  // namespace

void fft_any_size(const double* x, int n, std::complex<double>* out, std::complex<double>* scratch) {
  // A length of 0 counts as even and would halve to 0 forever; out stays untouched here.
  if (n < 1) return;
  fft_strided(x, 1, n, out, scratch);
}

}  // namespace transcribe::frontend
