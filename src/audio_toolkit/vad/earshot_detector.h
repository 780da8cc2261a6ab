#pragma once
// A small energy-based voice-activity detector for 16 kHz frames of 256 samples in [-1, 1].
// It follows the noise floor of the room (fast down, slowly up) and scores a frame by how far
// its energy stands above that floor, discounting hiss-like frames whose energy sits mostly in
// the top of the spectrum. Score in [0, 1].

#include <cstddef>
#include <span>

namespace velto::audio {

class EarshotDetector {
 public:
  static constexpr size_t kFrameSize = 256;

  float score(std::span<const float> frame);
  void reset();

  float noise_floor_db() const { return noise_db_; }
  float last_peak() const { return last_peak_; }  // largest magnitude of the last frame scored

 private:
  float noise_db_ = -60.0f;
  float prev_sample_ = 0.0f;
  float last_peak_ = 0.0f;
  size_t frames_ = 0;
};

}  // namespace velto::audio
