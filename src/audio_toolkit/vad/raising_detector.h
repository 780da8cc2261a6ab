#pragma once
// A detector that hears a quiet voice raised toward an ordinary level. Silero takes speech far
// below one for noise until it has heard a second or more of it, so a quiet microphone lost the
// first words of every dictation while a loud one lost none. The gain follows the loudest frame
// of the recording so far: it raises that frame to kOrdinary and never lowers, so a loud voice is
// heard as it is, and a click only brings the gain down. Frames quieter than kHeard (dither, a
// muted microphone) count for nothing, so digital near-silence is never raised into a hiss. The
// samples kept are always the frame as it came.

#include <memory>
#include <vector>

#include "audio_toolkit/vad/voice_activity_detector.h"

namespace velto::audio {

class RaisingDetector final : public VoiceActivityDetector {
 public:
  static constexpr float kOrdinary = 0.1f;   // -20 dBFS, the root mean square of a voice's loud frames
  static constexpr float kHeard = 3.162e-4f;  // -70 dBFS

  explicit RaisingDetector(std::unique_ptr<VoiceActivityDetector> inner);

  Result<VadFrame> push(std::span<const float> frame) override;
  uint64_t frame_size() const override { return inner_->frame_size(); }
  Result<bool> is_speech(std::span<const float> frame) override;
  void reset() override;

  // What the last frame was raised by.
  float gain() const { return gain_; }

 private:
  std::unique_ptr<VoiceActivityDetector> inner_;
  std::vector<float> raised_;
  float loudest_ = 0.0f;
  float gain_ = 1.0f;
};

}  // namespace velto::audio
