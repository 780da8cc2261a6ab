#pragma once
// How loud a frame of a long recording must be to count as sound, following the recording: a
// quiet microphone's speech lies far below a fixed level, and a level low enough for it would
// take a loud recording's room noise for sound. The level is 3 dB above the recording's noise
// floor (the 10th-percentile frame of the last 30 s, or of the first 30 s before there are that
// many) and no more than 40 dB below its speech (its 32nd-loudest frame so far, about a second of
// its loudest sound, so a click or two does not count), never above kLoudest nor below kQuietest.
// So a loud voice keeps the fixed level (its room noise stays silence), and a quiet one is heard
// down to just above its own noise. Frames are given in order; what the level is at a frame
// depends only on the frames, never on how the recording is read.

#include <cstddef>
#include <functional>
#include <queue>
#include <span>
#include <vector>

namespace velto::transcription {

class SilenceLevel {
 public:
  static constexpr float kLoudest = 0.002f;      // about -54 dBFS, a loud recording's level
  static constexpr float kQuietest = 3.162e-5f;  // -90 dBFS: a 16-bit file's dither stays silence

  // `window_frames` frames make the floor's 30 s.
  explicit SilenceLevel(size_t window_frames);

  // The root mean square of each of the recording's first frames, as far as they have been read
  // (up to window_frames of them), before any frame is looked at with level().
  void seed(std::span<const float> energies);
  // The frame after the last one given (or seeded), with its root mean square; frames seeded
  // need not be given again.
  void push(size_t frame, float energy);
  // A frame louder than this is sound.
  float level() const { return level_; }
  // What raises the recording's speech to a voice at an ordinary level, for a detector that
  // hears a quiet one as noise: 1 for speech at that level or louder.
  float voice_gain() const;

 private:
  void add(float energy);
  void update();

  size_t window_frames_;
  std::vector<float> window_;  // the last window_frames_ energies, a ring from next_
  size_t next_ = 0;
  size_t seeded_ = 0;
  size_t given_ = 0;  // frames counted so far, the seeded ones included
  // The loudest frames so far, the quietest of them on top.
  std::priority_queue<float, std::vector<float>, std::greater<float>> loudest_;
  float level_ = kLoudest;
  float speech_ = 0.0f;
};

}  // namespace velto::transcription
