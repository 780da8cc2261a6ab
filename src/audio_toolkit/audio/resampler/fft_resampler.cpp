/*
 * Converts a stream from one sample rate to another in the frequency domain. `create` derives the
 * frame sizes, designs the filter and keeps only its spectrum. `process` queues input, transforms
 * each full frame at twice its length, multiplies it by that spectrum and runs an inverse
 * transform of the output's size. Half of each result is carried into the next frame, so calls
 * must follow the stream's order, with `reset` between unrelated streams.
 */
#include "audio_toolkit/audio/resampler/fft_resampler.h"

#include <kiss_fftr.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <numeric>

#include <fmt/format.h>

namespace velto::audio {
namespace {

// Beyond this the FFT frames stop being a sensible real-time workload (a device rate coprime
// with the output rate of several hundred kHz).
constexpr size_t kMaxFftIn = 1 << 20;

struct KissFree {
  void operator()(kiss_fftr_cfg c) const { kiss_fftr_free(c); }
};
using KissCfg = std::unique_ptr<std::remove_pointer_t<kiss_fftr_cfg>, KissFree>;

}  // namespace

struct FftResampler::Impl {
  KissCfg forward, inverse;
  std::vector<kiss_fft_cpx> filter;  // the low-pass filter's spectrum, pre-scaled for the inverse
  std::vector<float> pending;        // input waiting for a whole FFT frame
  std::vector<float> overlap;        // tail of the previous frame's output
  std::vector<float> time_in, time_out;
  std::vector<kiss_fft_cpx> spec_in, spec_out;
};

// Divides both rates by their greatest common divisor, then takes enough of these steps to cover a
// chunk. From 44100 to 16000 Hz with 1024 samples: g = 100, steps of 441 and 160, ceil(2.32) = 3,
// so 1323 in and 480 out. A zero rate gives {0, 0}.
FftSizes fft_sizes(uint32_t input_rate, uint32_t output_rate, size_t chunk_size) {
  if (input_rate == 0 || output_rate == 0) return {};
  uint64_t g = std::gcd<uint64_t, uint64_t>(input_rate, output_rate);
  uint64_t in_step = input_rate / g, out_step = output_rate / g;
  auto chunks = static_cast<uint64_t>(std::ceil(static_cast<float>(chunk_size) / static_cast<float>(in_step)));
  return {static_cast<size_t>(chunks * in_step), static_cast<size_t>(chunks * out_step)};
}

Result<FftResampler> FftResampler::create(uint32_t input_rate, uint32_t output_rate, size_t chunk_size) {
  if (input_rate == 0 || output_rate == 0 || chunk_size == 0)
    return make_error(fmt::format("cannot resample from {} Hz to {} Hz", input_rate, output_rate));
  FftSizes sizes = fft_sizes(input_rate, output_rate, chunk_size);
  // The bound also keeps the doubled lengths below within `int` for the casts.
  if (sizes.fft_in > kMaxFftIn || sizes.fft_out > kMaxFftIn)
    return make_error(fmt::format("cannot resample from {} Hz to {} Hz", input_rate, output_rate));

  FftResampler r;
  r.chunk_ = chunk_size;
  r.fft_in_ = sizes.fft_in;
  r.fft_out_ = sizes.fft_out;
  r.impl_ = std::make_unique<Impl>();
  Impl& im = *r.impl_;
  const size_t n_in = 2 * r.fft_in_, n_out = 2 * r.fft_out_;
  im.forward.reset(kiss_fftr_alloc(static_cast<int>(n_in), 0, nullptr, nullptr));
  im.inverse.reset(kiss_fftr_alloc(static_cast<int>(n_out), 1, nullptr, nullptr));
  if (!im.forward || !im.inverse) return make_error("cannot allocate the resampler's FFT");

  // Windowed-sinc low-pass of fft_in + 1 taps: its linear convolution with one frame fits the
  // 2 × fft_in FFT exactly, and its delay is fft_in / 2 input samples (fft_out / 2 output).
  const size_t taps = r.fft_in_ + 1;
  // 8% below the lower rate's Nyquist frequency: 48000 to 16000 Hz gives 0.1533, which is 7360 Hz.
  const double cutoff = 0.5 * std::min(input_rate, output_rate) / input_rate * 0.92;  // cycles per input sample
  const double centre = static_cast<double>(taps - 1) / 2.0;
  std::vector<float> h(n_in, 0.0f);
  double sum = 0;
  for (size_t n = 0; n < taps; ++n) {
    double t = static_cast<double>(n) - centre;
    // An even fft_in puts a tap on the centre, where the quotient would be 0 / 0, so its limit is
    // used.
    double sinc = t == 0 ? 2 * cutoff : std::sin(2 * M_PI * cutoff * t) / (M_PI * t);
    double w = static_cast<double>(n) / static_cast<double>(taps - 1);
    // Blackman-Harris window.
    double win = 0.35875 - 0.48829 * std::cos(2 * M_PI * w) + 0.14128 * std::cos(4 * M_PI * w) -
                 0.01168 * std::cos(6 * M_PI * w);
    h[n] = static_cast<float>(sinc * win);
    sum += sinc * win;
  }
  // Taps that sum to 1 pass a constant signal at its own level.
  for (size_t n = 0; n < taps; ++n) h[n] = static_cast<float>(h[n] / sum);
  im.filter.resize(r.fft_in_ + 1);
  kiss_fftr(im.forward.get(), h.data(), im.filter.data());
  // The inverse FFT is unnormalised; the forward transform's size sets the amplitude.
  const float scale = 1.0f / static_cast<float>(n_in);
  for (auto& c : im.filter) {
    c.r *= scale;
    c.i *= scale;
  }
  im.time_in.assign(n_in, 0.0f);
  im.time_out.assign(n_out, 0.0f);
  im.spec_in.assign(r.fft_in_ + 1, {0, 0});
  im.spec_out.assign(r.fft_out_ + 1, {0, 0});
  im.overlap.assign(r.fft_out_, 0.0f);
  // Fewer than fft_in samples stay between calls and a call adds one chunk, so `pending` does not
  // reallocate.
  im.pending.reserve(r.fft_in_ + chunk_size);
  return r;
}

// Defaulted here because `unique_ptr` needs the complete `Impl` to destroy it. A moved-from
// resampler has no `impl_`: only assign to it or destroy it.
FftResampler::FftResampler(FftResampler&&) noexcept = default;
FftResampler& FftResampler::operator=(FftResampler&&) noexcept = default;
FftResampler::~FftResampler() = default;

Status FftResampler::process(std::span<const float> input, std::vector<float>& out) {
  if (input.size() > chunk_) return make_error(fmt::format("expected at most {} samples, got {}", chunk_, input.size()));
  Impl& im = *impl_;
  im.pending.insert(im.pending.end(), input.begin(), input.end());
  // Each call advances the stream by a whole chunk. At 44100 Hz with chunks of 1024, the first
  // call yields nothing; the second reaches 2048 samples, yields one frame and leaves 725.
  im.pending.resize(im.pending.size() + (chunk_ - input.size()), 0.0f);

  size_t used = 0;
  const size_t shared_bins = std::min(fft_in_, fft_out_);
  while (im.pending.size() - used >= fft_in_) {
    std::copy_n(im.pending.begin() + static_cast<std::ptrdiff_t>(used), fft_in_, im.time_in.begin());
    std::fill(im.time_in.begin() + static_cast<std::ptrdiff_t>(fft_in_), im.time_in.end(), 0.0f);
    used += fft_in_;
    kiss_fftr(im.forward.get(), im.time_in.data(), im.spec_in.data());
    // Both transforms span the same time, so bin k is the same frequency in each. With 1024-sample
    // chunks to 16000 Hz, input at 48000 Hz keeps bins 0 to 341, and input at 8000 Hz leaves the
    // bins above 1024 at zero.
    for (size_t k = 0; k <= fft_out_; ++k) {
      if (k <= shared_bins) {
        const kiss_fft_cpx a = im.spec_in[k], b = im.filter[k];
        im.spec_out[k] = {a.r * b.r - a.i * b.i, a.r * b.i + a.i * b.r};
      } else {
        im.spec_out[k] = {0, 0};
      }
    }
    // The output's Nyquist bin must be real; the filter has already removed it.
    im.spec_out[fft_out_] = {0, 0};
    kiss_fftri(im.inverse.get(), im.spec_out.data(), im.time_out.data());
    const size_t start = out.size();
    out.resize(start + fft_out_);
    for (size_t i = 0; i < fft_out_; ++i) {
      out[start + i] = im.time_out[i] + im.overlap[i];
      im.overlap[i] = im.time_out[fft_out_ + i];
    }
  }
  im.pending.erase(im.pending.begin(), im.pending.begin() + static_cast<std::ptrdiff_t>(used));
  return {};
}

// The work buffers need no clearing, since each frame overwrites them in full.
void FftResampler::reset() {
  impl_->pending.clear();
  std::fill(impl_->overlap.begin(), impl_->overlap.end(), 0.0f);
}

}  // namespace velto::audio
