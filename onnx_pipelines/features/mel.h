#pragma once
// Log-mel spectrograms of 16 kHz mono samples, in two framing conventions: a Kaldi-style
// filter bank (pre-emphasis, power-of-two FFT) and a plain short-time spectrum.

#include <cstdint>
#include <optional>
#include <vector>

#include "onnx_pipelines/features/matrix.h"

namespace orvane::features::mel {

enum class WindowKind {
  Hamming,  // symmetric: 0.54 - 0.46 cos(2πn / (N - 1))
  Hann,     // periodic: 0.5 (1 - cos(2πn / N))
};

struct MelConfig {
  std::optional<float> f_max;      // Hz; absent means sample_rate / 2
  bool kaldi = true;               // Kaldi-style path, else the plain path
  float preemphasis = 0.97f;       // Kaldi-style path only
  unsigned n_mels = 80;            // mel bands (output columns)
  unsigned n_fft = 400;            // window length; plain path: also the FFT length
  unsigned hop_length = 160;       // samples between frame starts
  uint32_t sample_rate = 16000;    // Hz
  float f_min = 20.0f;             // Hz
  WindowKind window = WindowKind::Hamming;
  bool snip_edges = true;          // Kaldi-style only: keep only frames wholly inside the input
  bool samples_normalized = true;  // Kaldi-style only: false scales the samples by 32768 first
};

// Features [frames, n_mels]. Never fails: too short an input gives zero rows.
Matrix compute(const std::vector<float>& samples, const MelConfig& config);

std::vector<float> window_function(WindowKind kind, size_t n);

// Triangular filters [n_mels, fft_len / 2 + 1] on the 1127·ln(1 + f/700) mel scale, peak 1,
// not area-normalised.
Matrix mel_filterbank(unsigned n_mels, size_t fft_len, uint32_t sample_rate, float f_min, float f_max);

}  // namespace orvane::features::mel
