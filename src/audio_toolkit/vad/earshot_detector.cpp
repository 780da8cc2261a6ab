#include "audio_toolkit/vad/earshot_detector.h"

#include <algorithm>
#include <cmath>

namespace velto::audio {
namespace {

constexpr float kFloorBiasDb = 2.0f;    // the low percentile sits a little under the noise's mean
constexpr float kMinSpeechDb = -55.0f;  // quieter frames are never speech
constexpr float kSnrMidpointDb = 6.0f;
constexpr float kSnrSlopeDb = 1.5f;

}  // namespace

float EarshotDetector::score(std::span<const float> frame) {
  double energy = 0, diff_energy = 0;
  float prev = prev_sample_;
  float peak = 0;
  for (float x : frame) {
    energy += static_cast<double>(x) * x;
    double d = static_cast<double>(x) - prev;
    diff_energy += d * d;
    prev = x;
    peak = std::max(peak, std::fabs(x));
  }
  prev_sample_ = prev;
  last_peak_ = peak;
  const double n = std::max<size_t>(frame.size(), 1);
  const float db = static_cast<float>(10.0 * std::log10(energy / n + 1e-12));
  // Share of energy in the upper spectrum: about 1 for white noise, well below for voiced speech.
  const float hf_ratio = energy > 0 ? static_cast<float>(diff_energy / (2.0 * energy)) : 0.0f;

  energies_[frames_ % kHistory] = db;
  ++frames_;
  const size_t filled = std::min(frames_, kHistory);
  // A low percentile rather than the minimum: noise energy per frame fluctuates, and its very
  // quietest frame would put the floor well under the noise's level.
  std::array<float, kHistory> sorted{};
  std::copy_n(energies_.begin(), filled, sorted.begin());
  const size_t rank = filled / 20;
  std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(rank),
                   sorted.begin() + static_cast<std::ptrdiff_t>(filled));
  float floor = sorted[rank] + kFloorBiasDb;
  noise_db_ = std::clamp(floor, -100.0f, -20.0f);

  if (db < kMinSpeechDb) return 0.0f;
  const float snr = db - noise_db_;
  float s = 1.0f / (1.0f + std::exp(-(snr - kSnrMidpointDb) / kSnrSlopeDb));
  if (hf_ratio > 1.2f) s *= std::max(0.0f, 1.0f - (hf_ratio - 1.2f) * 2.0f);
  return std::clamp(s, 0.0f, 1.0f);
}

void EarshotDetector::reset() {
  energies_.fill(0.0f);
  frames_ = 0;
  noise_db_ = -100.0f;
  prev_sample_ = 0.0f;
  last_peak_ = 0.0f;
}

}  // namespace velto::audio
