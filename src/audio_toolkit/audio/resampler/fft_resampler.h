#pragma once
// A synchronous FFT resampler for one channel: overlap-add of windowed-sinc low-pass filtered
// frames whose spectrum is cut (or padded) to the output rate. With g = gcd(in, out) and
// chunks = ceil(chunk / (in / g)), each FFT frame takes fft_in = chunks × in / g input samples
// and yields fft_out = chunks × out / g output samples; the output lags the input by fft_out / 2
// output samples.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "utils/result.h"

namespace velto::audio {

class FftResampler {
 public:
  // Refuses a zero rate and rates whose frame sizes would be unreasonably large.
  static Result<FftResampler> create(uint32_t input_rate, uint32_t output_rate, size_t chunk_size);

  FftResampler(FftResampler&&) noexcept;
  FftResampler& operator=(FftResampler&&) noexcept;
  ~FftResampler();

  // Takes exactly chunk_size samples, or fewer as if padded with silence (none: one chunk of
  // silence), and appends whatever output is complete to `out`. Fails on more than chunk_size.
  Status process(std::span<const float> input, std::vector<float>& out);
  // Back to the initial state: no buffered input, silent overlap.
  void reset();

  size_t fft_in() const { return fft_in_; }
  size_t fft_out() const { return fft_out_; }
  // Output samples by which the output lags the input.
  size_t output_delay() const { return fft_out_ / 2; }

 private:
  struct Impl;
  FftResampler() = default;
  std::unique_ptr<Impl> impl_;
  size_t chunk_ = 0, fft_in_ = 0, fft_out_ = 0;
};

// The frame sizes for a pair of rates (as above), without building anything.
struct FftSizes {
  size_t fft_in = 0, fft_out = 0;
};
FftSizes fft_sizes(uint32_t input_rate, uint32_t output_rate, size_t chunk_size);

}  // namespace velto::audio
