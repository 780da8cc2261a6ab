/*
 * Measures each frame, derives a gain from the loudest level so far and lets the inner detector
 * judge the scaled copy, while callers get their own frame back.
 */
#include "audio_toolkit/vad/raising_detector.h"

#include <algorithm>
#include <cmath>

namespace velto::audio {

RaisingDetector::RaisingDetector(std::unique_ptr<VoiceActivityDetector> inner) : inner_(std::move(inner)) {}

Result<VadFrame> RaisingDetector::push(std::span<const float> frame) {
  auto v = is_speech(frame);
  if (!v) return std::move(v).take_error();
  return *v ? VadFrame::Speech(frame) : VadFrame::Noise();
}

Result<bool> RaisingDetector::is_speech(std::span<const float> frame) {
  // Non-finite samples are left out, since one infinity would fix the loudest level until a reset.
  double energy = 0.0;
  for (const float s : frame)
    if (std::isfinite(s)) energy += double(s) * s;
  const float rms = frame.empty() ? 0.0f : float(std::sqrt(energy / double(frame.size())));
  if (rms >= kHeard) loudest_ = std::max(loudest_, rms);
  // A loudest level of 0.01 gives a gain of 10; 0.2 would give 0.5, which is held at 1.
  gain_ = loudest_ > 0.0f ? std::max(1.0f, kOrdinary / loudest_) : 1.0f;
  if (gain_ == 1.0f) return inner_->is_speech(frame);
  raised_.resize(frame.size());
  std::transform(frame.begin(), frame.end(), raised_.begin(),
                 [g = gain_](float s) { return std::clamp(s * g, -1.0f, 1.0f); });
  return inner_->is_speech(raised_);
}

void RaisingDetector::reset() {
  inner_->reset();
  loudest_ = 0.0f;
  gain_ = 1.0f;
}

}  // namespace velto::audio
