#pragma once
// Cuts a 16 kHz mono meeting track into the stretches worth sending to the speech model, by an
// energy threshold that calibrates itself on the track. No state, no side effects, never fails.

#include <cstddef>
#include <span>
#include <vector>

namespace velto::notetaker {

// A stretch of samples [start, end), already widened by 200 ms on each side.
struct SpeechRegion {
  size_t start = 0;
  size_t end = 0;
  bool operator==(const SpeechRegion&) const = default;
};

// Frames of 30 ms (480 samples, the last one possibly shorter) louder than
// max(min(3 x the 10th-percentile frame RMS, 0.5 x the 90th-percentile one), 0.008) make runs;
// runs less than 27 frames apart merge; runs under 13 frames are dropped and runs of 834 frames
// or more are split at their quietest frame 416..832 frames from their start, where each half's
// margin reaches only over frames as quiet as that one (they share no louder sound). Ordered by
// start.
std::vector<SpeechRegion> find_speech_regions(std::span<const float> samples);
// The same regions from the track's frame_energies and its length in samples, for a track read
// a block at a time and not held whole.
std::vector<SpeechRegion> find_speech_regions(const std::vector<float>& energies, size_t samples);

// The two steps find_speech_regions starts with, for a caller that cuts a recording between its
// sounds (the short ones included): each frame's root mean square, and the runs of loud frames
// with those less than 27 frames apart merged, before any is dropped, split or widened.
struct FrameRun {
  size_t start = 0, end = 0;  // frame indices, end exclusive
  bool operator==(const FrameRun&) const = default;
};
std::vector<float> frame_energies(std::span<const float> samples);
std::vector<FrameRun> merged_speech_runs(const std::vector<float>& energies);

inline constexpr size_t kRegionFrame = 480;          // 30 ms at 16 kHz
inline constexpr size_t kRegionMargin = 3200;        // 200 ms at 16 kHz
inline constexpr size_t kRegionMergeGapFrames = 26;  // 780 ms
inline constexpr size_t kRegionMinFrames = 13;       // 390 ms
inline constexpr size_t kRegionMaxFrames = 833;      // about 25 s

}  // namespace velto::notetaker
