#pragma once
// A meeting track at its device rate turned into 16 kHz mono in 30 ms frames, chunk by chunk,
// with the resampler's tail flushed at the end so the last words are not lost. A 16 kHz track
// passes through unchanged. One owner thread.

#include <cstdint>
#include <span>
#include <vector>

#include "audio_toolkit/audio/resampler/stream_resampler.h"
#include "utils/result.h"

namespace velto::notetaker {

class To16k {
 public:
  // Fails for a rate the resampler cannot convert (0 Hz among them).
  static Result<To16k> create(uint32_t input_rate);
  uint32_t input_rate() const { return static_cast<uint32_t>(r_.input_rate); }
  // Appends every completed 480-sample frame to `out`.
  void push(std::span<const float> in, std::vector<float>& out);
  // Flushes the held input and the resampler's delay (at most eight rounds of silence, up to
  // input x 16000 / rate + half the delay), then pads the partial frame with zeros.
  void finish(std::vector<float>& out);

 private:
  explicit To16k(audio::StreamResampler r) : r_(std::move(r)) {}
  void emit(std::span<const float> resampled, std::vector<float>& out);
  void run_block(std::span<const float> block, std::vector<float>& out);
  audio::StreamResampler r_;
  std::vector<float> scratch_;
};

}  // namespace velto::notetaker
