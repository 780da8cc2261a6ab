#pragma once
// The lightweight voice-activity backend: 256-sample frames (16 ms at 16 kHz), speech when the
// detector's score is at least 0.5.

#include <array>

#include "audio_toolkit/vad/earshot_detector.h"
#include "audio_toolkit/vad/voice_activity_detector.h"

namespace velto::audio {

class EarshotVad final : public VoiceActivityDetector {
 public:
  static constexpr uint64_t kFrameSize = EarshotDetector::kFrameSize;
  static constexpr float kThreshold = 0.5f;

  Result<VadFrame> push(std::span<const float> frame) override;
  uint64_t frame_size() const override { return kFrameSize; }
  Result<bool> is_speech(std::span<const float> frame) override;
  void reset() override { detector_state_.reset(); }

  // The detector's last input (the clamped copy when one was needed).
  const EarshotDetector& detector() const { return detector_state_; }

 private:
  EarshotDetector detector_state_;
  std::array<float, kFrameSize> scratch_{};
  float threshold_ = kThreshold;
};

}  // namespace velto::audio
