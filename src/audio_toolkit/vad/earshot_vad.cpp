/*
 * Guards the energy detector by refusing malformed frames, clamping samples beyond full scale and
 * turning the score into a yes or no.
 */
#include "audio_toolkit/vad/earshot_vad.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

namespace velto::audio {

Result<bool> EarshotVad::is_speech(std::span<const float> frame) {
  // Refused frames return before scoring, so they leave the detector's noise history untouched.
  if (frame.size() != kFrameSize) return make_error(fmt::format("expected {} samples, got {}", kFrameSize, frame.size()));
  bool loud = false;
  for (float x : frame) {
    if (!std::isfinite(x)) return make_error("Earshot VAD input contained a non-finite sample");
    if (std::fabs(x) > 1.0f) loud = true;
  }
  std::span<const float> input = frame;
  if (loud) {
    for (size_t i = 0; i < kFrameSize; ++i) scratch_[i] = std::clamp(frame[i], -1.0f, 1.0f);
    input = scratch_;
  }
  return detector_state_.score(input) >= threshold_;
}

Result<VadFrame> EarshotVad::push(std::span<const float> frame) {
  auto v = is_speech(frame);
  if (!v) return std::move(v).take_error();
  // Carries the frame as received, not the clamped copy; it refers to the caller's buffer, which
  // must outlive it.
  return *v ? VadFrame::Speech(frame) : VadFrame::Noise();
}

}  // namespace velto::audio
