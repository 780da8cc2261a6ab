/*
 * Turns mono samples into a [frames, n_mels] matrix of natural-log mel energies. compute picks one
 * of two paths; each prepares a window, a filter bank and an FFT plan once, then takes every frame
 * through windowing, power spectrum and bank. The paths differ in framing, pre-emphasis, FFT
 * length and log limits. Plan and scratch buffers are local to a call, so calls share no state.
 */
#include "onnx_pipelines/features/mel.h"

#include <kiss_fft.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <numbers>

namespace orvane::features::mel {
namespace {

// kiss_fft_alloc allocates the plan itself when given no memory, so it has to go back through
// kiss_fft_free, not delete.
struct KissDeleter {
  void operator()(kiss_fft_state* cfg) const { kiss_fft_free(cfg); }
};
using FftPlan = std::unique_ptr<kiss_fft_state, KissDeleter>;

FftPlan make_plan(size_t n) { return FftPlan(kiss_fft_alloc(static_cast<int>(n), 0, nullptr, nullptr)); }

// |X[k]|^2 for k = 0 .. n/2 of the real frame `in` (length n).
void power_spectrum(kiss_fft_state* plan, const std::vector<float>& in, std::vector<kiss_fft_cpx>& buf_in,
                    std::vector<kiss_fft_cpx>& buf_out, float* power) {
  // The length is taken from `in`, so it must equal the plan's size; both buffers need n elements
  // and `power` needs n / 2 + 1.
  const size_t n = in.size();
  for (size_t i = 0; i < n; ++i) buf_in[i] = kiss_fft_cpx{in[i], 0.0f};
  kiss_fft(plan, buf_in.data(), buf_out.data());
  for (size_t k = 0; k <= n / 2; ++k) power[k] = buf_out[k].r * buf_out[k].r + buf_out[k].i * buf_out[k].i;
}

float hz_to_mel(float f) { return 1127.0f * std::log(1.0f + f / 700.0f); }
float mel_to_hz(float m) { return 700.0f * (std::exp(m / 1127.0f) - 1.0f); }

Matrix kaldi_path(const std::vector<float>& input, const MelConfig& c) {
  const size_t n = input.size();
  const size_t win = c.n_fft;
  size_t frames = 0;
  if (c.snip_edges) {
    frames = n >= win ? 1 + (n - win) / c.hop_length : 0;
  } else {
    // Rounds up, so a frame starts at every hop inside the input: 161 samples at hop 160 give (161
    // + 159) / 160 = 2 frames, the second holding one sample.
    frames = (n + c.hop_length - 1) / c.hop_length;
  }
  // A zero window must leave here, because the pre-emphasis loop starts at win - 1, which would
  // wrap.
  if (frames == 0 || win == 0) return Matrix(0, c.n_mels);

  std::vector<float> samples = input;
  if (!c.samples_normalized) {
    for (auto& s : samples) s *= 32768.0f;
  }
  // Rounds the FFT length up to a power of two: a 400-sample window becomes 512 points and 257
  // bins. The frame's tail beyond the window stays zero.
  size_t padded = 1;
  while (padded < win) padded <<= 1;
  const auto window = window_function(c.window, win);
  const auto bank = mel_filterbank(c.n_mels, padded, c.sample_rate, c.f_min,
                                   c.f_max.value_or(static_cast<float>(c.sample_rate) / 2.0f));
  auto plan = make_plan(padded);
  std::vector<kiss_fft_cpx> buf_in(padded), buf_out(padded);
  std::vector<float> frame(padded), power(padded / 2 + 1);

  Matrix out(frames, c.n_mels);
  for (size_t t = 0; t < frames; ++t) {
    // The buffer is reused, so without this clearing a frame running past the input's end would
    // keep samples of the frame before.
    std::fill(frame.begin(), frame.end(), 0.0f);
    const size_t start = t * c.hop_length;
    for (size_t i = 0; i < win && start + i < n; ++i) frame[i] = samples[start + i];
    // Runs backwards so that frame[i - 1] still holds the unfiltered sample. Sample 0 has no
    // predecessor and acts as its own, hence the factor 1 - preemphasis after the loop.
    for (size_t i = win - 1; i >= 1; --i) frame[i] -= c.preemphasis * frame[i - 1];
    frame[0] *= 1.0f - c.preemphasis;
    for (size_t i = 0; i < win; ++i) frame[i] *= window[i];
    power_spectrum(plan.get(), frame, buf_in, buf_out, power.data());
    for (size_t j = 0; j < c.n_mels; ++j) {
      const float* w = bank.row(j);
      float v = 0.0f;
      for (size_t k = 0; k < bank.cols; ++k) v += w[k] * power[k];
      out.at(t, j) = std::log(std::max(v, 1e-10f));
    }
  }
  return out;
}

Matrix plain_path(const std::vector<float>& samples, const MelConfig& c) {
  const size_t n = samples.size();
  const size_t win = c.n_fft;
  if (win == 0 || n < win) return Matrix(0, c.n_mels);
  // Only whole windows count: with a 320 window and hop 160, 479 samples give 159 / 160 + 1 = 1
  // frame and 480 give 2.
  const size_t frames = (n - win) / c.hop_length + 1;
  const size_t bins = win / 2 + 1;
  const auto window = window_function(c.window, win);
  const auto bank = mel_filterbank(c.n_mels, win, c.sample_rate, c.f_min,
                                   c.f_max.value_or(static_cast<float>(c.sample_rate) / 2.0f));
  auto plan = make_plan(win);
  std::vector<kiss_fft_cpx> buf_in(win), buf_out(win);
  std::vector<float> frame(win);
  Matrix power(frames, bins);  // [frames, bins]
  for (size_t t = 0; t < frames; ++t) {
    const size_t start = t * c.hop_length;
    for (size_t i = 0; i < win; ++i) frame[i] = samples[start + i] * window[i];
    power_spectrum(plan.get(), frame, buf_in, buf_out, power.row(t));
  }
  // One product of the bank [n_mels, bins] with the spectra, stored as [frames, n_mels].
  Matrix out(frames, c.n_mels);
  for (size_t t = 0; t < frames; ++t) {
    const float* p = power.row(t);
    for (size_t j = 0; j < c.n_mels; ++j) {
      const float* w = bank.row(j);
      float v = 0.0f;
      for (size_t k = 0; k < bins; ++k) v += w[k] * p[k];
      // Limits the energy at both ends, unlike the Kaldi-style path, which has only a lower floor;
      // results stay within about -20.7 and 20.7.
      out.at(t, j) = std::log(std::min(std::max(v, 1e-9f), 1e9f));
    }
  }
  return out;
}

}  // namespace

std::vector<float> window_function(WindowKind kind, size_t n) {
  std::vector<float> w(n);
  const double pi = std::numbers::pi;
  for (size_t i = 0; i < n; ++i) {
    if (kind == WindowKind::Hamming) {
      // A one-point window would divide by n - 1 = 0.
      w[i] = n == 1 ? 1.0f : static_cast<float>(0.54 - 0.46 * std::cos(2.0 * pi * i / (n - 1)));
    } else {
      w[i] = static_cast<float>(0.5 * (1.0 - std::cos(2.0 * pi * i / n)));
    }
  }
  return w;
}

Matrix mel_filterbank(unsigned n_mels, size_t fft_len, uint32_t sample_rate, float f_min, float f_max) {
  const size_t bins = fft_len / 2 + 1;
  Matrix bank(n_mels, bins);
  const float mel_lo = hz_to_mel(f_min);
  const float mel_hi = hz_to_mel(f_max);
  // Filter j spans edges j, j + 1 and j + 2, hence n_mels + 2 edges. They are evenly spaced in mel
  // and kept as fractional bin positions, not rounded.
  std::vector<float> edge(n_mels + 2);
  for (size_t i = 0; i < edge.size(); ++i) {
    const float m = mel_lo + (mel_hi - mel_lo) * static_cast<float>(i) / static_cast<float>(n_mels + 1);
    edge[i] = mel_to_hz(m) * static_cast<float>(fft_len) / static_cast<float>(sample_rate);
  }
  for (unsigned j = 0; j < n_mels; ++j) {
    const float left = edge[j], centre = edge[j + 1], right = edge[j + 2];
    for (size_t k = 0; k < bins; ++k) {
      const float kf = static_cast<float>(k);
      float w = 0.0f;
      // The strict comparisons also protect the divisions: a branch is entered only when its side
      // has a width above zero.
      if (left < kf && kf < centre) {
        w = (kf - left) / (centre - left);
      } else if (centre <= kf && kf < right) {
        w = (right - kf) / (right - centre);
      }
      bank.at(j, k) = w;
    }
  }
  return bank;
}

Matrix compute(const std::vector<float>& samples, const MelConfig& config) {
  // Both paths divide by the hop length, so zero is turned away before either runs.
  if (config.hop_length == 0) return Matrix(0, config.n_mels);
  return config.kaldi ? kaldi_path(samples, config) : plain_path(samples, config);
}

}  // namespace orvane::features::mel
