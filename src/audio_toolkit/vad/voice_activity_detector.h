#pragma once
// The interface shared by the voice-activity backends (Silero, Earshot) and the gate that
// smooths their decisions into speech segments. Not thread-safe: the recorder keeps its
// detector behind a mutex.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "utils/result.h"

namespace velto::audio {

// Speech carries the samples to keep (valid until the next call on the detector); Noise
// carries nothing.
struct VadFrame {
  bool speech = false;
  std::span<const float> samples;
  static VadFrame Speech(std::span<const float> s) { return {true, s}; }
  static VadFrame Noise() { return {false, {}}; }
};

struct GateState {
  uint64_t withheld_frames = 0;  // frames at the end of the ring that were never emitted
  uint64_t withheld_voiced = 0;  // how many of them the backend judged voiced
  uint64_t onset_counter = 0;
  uint64_t hangover_counter = 0;
  bool in_speech = false;
};

class VoiceActivityDetector {
 public:
  virtual ~VoiceActivityDetector() = default;
  virtual Result<VadFrame> push(std::span<const float> frame) = 0;
  virtual uint64_t frame_size() const = 0;
  virtual Result<bool> is_speech(std::span<const float> frame) = 0;
  virtual void set_hangover(uint64_t frames) { (void)frames; }
  virtual std::optional<GateState> gate_state() const { return std::nullopt; }
  virtual void reset() = 0;
};

// Frames covering `ms` milliseconds of 16 kHz audio, rounded up.
inline uint64_t vad_frames_for_ms(uint64_t ms, uint64_t frame_size) {
  return (ms * 16000 + frame_size * 1000 - 1) / (frame_size * 1000);
}

}  // namespace velto::audio
