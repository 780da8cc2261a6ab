#pragma once
// A small energy-based voice-activity detector for 16 kHz frames of 256 samples in [-1, 1].
// The noise floor is the 5th percentile of the frame energies of the last ~3 s (speech always
// pauses within that time, steady noise never does); a frame scores by how far its energy
// stands above that floor, with hiss-like frames (energy mostly at the top of the spectrum)
// discounted. Right after a reset the floor is the quietest frame seen so far, so a loud first
// frame is not taken for speech before the room has been heard. Score in [0, 1].

#include <array>
#include <cstddef>
#include <span>

namespace velto::audio {

class EarshotDetector {
 public:
  static constexpr size_t kFrameSize = 256;
  static constexpr size_t kHistory = 188;  // frames of energy history (~3 s)

  float score(std::span<const float> frame);
  void reset();

  float noise_floor_db() const { return noise_db_; }
  float last_peak() const { return last_peak_; }  // largest magnitude of the last frame scored

 private:
  std::array<float, kHistory> energies_{};
  size_t frames_ = 0;
  float noise_db_ = -100.0f;
  float prev_sample_ = 0.0f;
  float last_peak_ = 0.0f;
};

}  // namespace velto::audio
