#pragma once
// The Silero voice-activity model (v4) through ONNX Runtime: 480-sample frames (30 ms at
// 16 kHz), speech when the model's probability exceeds 0.3. The recurrent state carries from
// frame to frame until reset().

#include <filesystem>
#include <memory>

#include "audio_toolkit/vad/voice_activity_detector.h"

namespace velto::audio {

class SileroVad final : public VoiceActivityDetector {
 public:
  static constexpr uint64_t kFrameSize = 480;
  static constexpr float kThreshold = 0.3f;

  // One session with full graph optimisation, one intra-op and one inter-op thread. Errors read
  // "Failed to create VAD: <cause>".
  static Result<std::unique_ptr<SileroVad>> create(const std::filesystem::path& model_path);
  ~SileroVad() override;

  Result<VadFrame> push(std::span<const float> frame) override;
  uint64_t frame_size() const override { return kFrameSize; }
  Result<bool> is_speech(std::span<const float> frame) override;
  void reset() override;

  // The model's speech probability for one frame (advances the state).
  Result<float> probability(std::span<const float> frame);

 private:
  struct Impl;
  explicit SileroVad(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace velto::audio
