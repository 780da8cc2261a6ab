// The any-size transform against a direct sum in long double, over sizes that take every path:
// one point, odd sizes summed directly, powers of two, and even sizes that end in odd ones.

#include <cmath>
#include <complex>
#include <vector>

#include <gtest/gtest.h>

#include "engine/frontends/fft.h"
#include "engine/testing/gguf_builder.h"

namespace {

TEST(FftAnySize, MatchesTheDirectTransform) {
  for (int n : {1, 2, 3, 5, 8, 12, 15, 320, 400}) {
    const std::vector<float> r = velto::engine_testing::random_values(static_cast<size_t>(n), 100 + n, 1.0f);
    const std::vector<double> x(r.begin(), r.end());
    std::vector<std::complex<double>> out(static_cast<size_t>(n)), scratch(static_cast<size_t>(n));
    transcribe::frontend::fft_any_size(x.data(), n, out.data(), scratch.data());
    for (int k = 0; k < n; ++k) {
      std::complex<long double> want(0, 0);
      for (int j = 0; j < n; ++j) {
        const long double angle = -2.0L * M_PI * ((static_cast<long>(j) * k) % n) / n;
        want += static_cast<long double>(x[static_cast<size_t>(j)]) *
                std::complex<long double>(std::cos(angle), std::sin(angle));
      }
      EXPECT_NEAR(out[static_cast<size_t>(k)].real(), static_cast<double>(want.real()), 1e-9) << n << " bin " << k;
      EXPECT_NEAR(out[static_cast<size_t>(k)].imag(), static_cast<double>(want.imag()), 1e-9) << n << " bin " << k;
    }
  }
}

}  // namespace
