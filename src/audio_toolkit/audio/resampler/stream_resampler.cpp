/*
 * Sets up and restarts the capture resampler's state; `create` checks the frame length first and
 * builds the FFT stage only for rates other than 16 kHz.
 */
#include "audio_toolkit/audio/resampler/stream_resampler.h"

#include <cmath>

namespace velto::audio {

Result<StreamResampler> StreamResampler::create(uint32_t input_rate, std::chrono::nanoseconds frame_duration) {
  double secs = static_cast<double>(frame_duration.count()) / 1e9;
  double len = std::round(secs * static_cast<double>(kCaptureOutputRate));
  // Zero and negative durations end here too.
  if (!(len >= 1)) return make_error("frame duration too short");
  StreamResampler r;
  r.frame_len = static_cast<uint64_t>(len);
  r.input_rate = input_rate;
  if (input_rate != kCaptureOutputRate) {
    auto fft = FftResampler::create(input_rate, kCaptureOutputRate, kResamplerBlockLen);
    if (!fft) return std::move(fft).with_context("Failed to create resampler").take_error();
    r.resampler.emplace(std::move(fft).value());
  }
  r.input_block.reserve(1024);
  r.pending_output.reserve(r.frame_len);
  return r;
}

// Frame length and rates stay; samples, counters and the FFT stage's history go.
void StreamResampler::reset() {
  input_block.clear();
  pending_output.clear();
  total_in = 0;
  total_out = 0;
  if (resampler) resampler->reset();
}

}  // namespace velto::audio
