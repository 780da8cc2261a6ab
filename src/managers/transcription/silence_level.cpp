#include "managers/transcription/silence_level.h"

#include <algorithm>
#include <cmath>

namespace velto::transcription {
namespace {

constexpr size_t kSpeechFrames = 32;        // the loudest frames that make the speech's level
constexpr size_t kFloorEvery = 32;          // frames between two looks at the floor, about a second
constexpr float kAboveFloor = 1.41421356f;  // 3 dB
constexpr float kBelowSpeech = 0.01f;       // 40 dB
constexpr float kOrdinarySpeech = 0.1f;     // -20 dBFS: the loud frames of a voice near full scale
constexpr float kMostGain = 1000.0f;        // 60 dB

}  // namespace

SilenceLevel::SilenceLevel(size_t window_frames) : window_frames_(std::max<size_t>(window_frames, 1)) {
  window_.reserve(window_frames_);
}

void SilenceLevel::add(float energy) {
  if (window_.size() < window_frames_) {
    window_.push_back(energy);
  } else {
    window_[next_] = energy;
    next_ = (next_ + 1) % window_frames_;
  }
  if (loudest_.size() < kSpeechFrames) {
    loudest_.push(energy);
  } else if (energy > loudest_.top()) {
    loudest_.pop();
    loudest_.push(energy);
  }
  ++given_;
}

void SilenceLevel::seed(std::span<const float> energies) {
  for (const float e : energies.first(std::min(energies.size(), window_frames_))) add(e);
  seeded_ = given_;
  update();
}

void SilenceLevel::push(size_t frame, float energy) {
  if (frame < seeded_) return;
  add(energy);
  if (frame % kFloorEvery == 0) update();
}

void SilenceLevel::update() {
  if (window_.empty()) return;
  std::vector<float> sorted = window_;
  const auto tenth = sorted.begin() + static_cast<std::ptrdiff_t>(sorted.size() / 10);
  std::nth_element(sorted.begin(), tenth, sorted.end());
  // A recording of fewer frames than the speech's level takes has none: its floor decides.
  speech_ = loudest_.size() < kSpeechFrames ? 0.0f : loudest_.top();
  level_ = std::min(kLoudest, std::max({*tenth * kAboveFloor, speech_ * kBelowSpeech, kQuietest}));
}

float SilenceLevel::voice_gain() const {
  if (speech_ <= 0.0f) return 1.0f;
  return std::clamp(kOrdinarySpeech / speech_, 1.0f, kMostGain);
}

}  // namespace velto::transcription
