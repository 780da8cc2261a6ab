#include "audio_toolkit/vad/earshot_detector.h"

#include <algorithm>
#include <cmath>

namespace velto::audio {
namespace {

constexpr float kMinSpeechDb = -55.0f;  // quieter frames are never speech
constexpr float kSnrMidpointDb = 9.0f;
constexpr float kSnrSlopeDb = 2.0f;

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

  if (frames_ == 0) noise_db_ = std::min(db, noise_db_);
  ++frames_;
  const float snr = db - noise_db_;
  // The floor falls to quiet frames at once and creeps up under sustained sound, so a steady
  // hum (at most 3 dB per second) becomes floor while speech pauses keep it low.
  if (db < noise_db_)
    noise_db_ = 0.7f * noise_db_ + 0.3f * db;
  else
    noise_db_ += std::min(0.01f * (db - noise_db_), 0.05f);
  noise_db_ = std::clamp(noise_db_, -100.0f, -20.0f);

  if (db < kMinSpeechDb) return 0.0f;
  float s = 1.0f / (1.0f + std::exp(-(snr - kSnrMidpointDb) / kSnrSlopeDb));
  if (hf_ratio > 1.2f) s *= std::max(0.0f, 1.0f - (hf_ratio - 1.2f) * 2.0f);
  return std::clamp(s, 0.0f, 1.0f);
}

void EarshotDetector::reset() {
  noise_db_ = -60.0f;
  prev_sample_ = 0.0f;
  last_peak_ = 0.0f;
  frames_ = 0;
}

}  // namespace velto::audio
