#pragma once
// Converts the microphone's mono signal to 16 kHz and assembles fixed-length frames. In
// pass-through mode (a 16 kHz device) no resampler exists and samples only collect into frames.

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "audio_toolkit/audio/resampler/fft_resampler.h"
#include "utils/result.h"

namespace velto::audio {

inline constexpr uint64_t kCaptureOutputRate = 16000;
inline constexpr uint64_t kResamplerBlockLen = 1024;

struct StreamResampler {
  // frame_len = round(frame_duration × 16000). Fails with "frame duration too short" when that
  // is 0, and with "Failed to create resampler: ..." when the rate cannot be converted (0 Hz).
  static Result<StreamResampler> create(uint32_t input_rate, std::chrono::nanoseconds frame_duration);

  // Back to the state right after creation, for a new recording.
  void reset();
  bool passthrough() const { return !resampler.has_value(); }

  std::vector<float> input_block;     // < block_len samples between calls (resampling only)
  std::vector<float> pending_output;  // < frame_len samples between calls
  std::optional<FftResampler> resampler;
  uint64_t block_len = kResamplerBlockLen;
  uint64_t frame_len = 0;
  uint64_t input_rate = 0;
  uint64_t output_rate = kCaptureOutputRate;
  uint64_t total_in = 0;
  uint64_t total_out = 0;
};

}  // namespace velto::audio
