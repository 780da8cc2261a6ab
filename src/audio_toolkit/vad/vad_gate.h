#pragma once
// Smooths a backend's frame-by-frame decisions into segments: a segment opens after
// `onset_frames` consecutive voiced frames and then includes up to `preroll_frames` frames from
// before the onset; it survives pauses of up to `hangover_frames` unvoiced frames.

#include <deque>
#include <memory>
#include <vector>

#include "audio_toolkit/vad/voice_activity_detector.h"

namespace velto::audio {

class VadGate final : public VoiceActivityDetector {
 public:
  VadGate(std::unique_ptr<VoiceActivityDetector> inner, uint64_t preroll_frames, uint64_t hangover_frames,
          uint64_t onset_frames);

  Result<VadFrame> push(std::span<const float> frame) override;
  uint64_t frame_size() const override { return inner_->frame_size(); }
  Result<bool> is_speech(std::span<const float> frame) override;
  void set_hangover(uint64_t frames) override { hangover_frames_ = frames; }
  std::optional<GateState> gate_state() const override;
  void reset() override;

  uint64_t preroll_frames() const { return preroll_frames_; }
  uint64_t hangover_frames() const { return hangover_frames_; }
  uint64_t onset_frames() const { return onset_frames_; }

 private:
  struct GateFrame {
    std::vector<float> samples;
    bool emitted = false;
    bool voiced = false;
  };

  std::deque<GateFrame> ring_;  // oldest first, at most preroll_frames + 1
  std::vector<float> onset_buffer_;
  std::unique_ptr<VoiceActivityDetector> inner_;
  uint64_t preroll_frames_;
  uint64_t hangover_frames_;
  uint64_t onset_frames_;
  uint64_t hangover_left_ = 0;
  uint64_t onset_count_ = 0;
  bool in_speech_ = false;
};

}  // namespace velto::audio
