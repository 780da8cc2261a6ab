// Kaldi-style log filter-bank features stacked into low-frame-rate super-frames, with an
// optional stored CMVN, for the SAN-M encoder families.
//
// Built once per model load and immutable afterwards; compute() is const, runs on the
// calling thread, and may be called concurrently.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/include/transcribe.h"

namespace transcribe {

struct KaldiFbankConfig {
  int32_t num_mels = 80;          // mel bins per frame
  int32_t sample_rate = 16000;    // Hz
  int32_t frame_length = 400;     // analysis frame length in samples
  int32_t frame_shift = 160;      // frame step in samples
  int32_t lfr_m = 7;              // frames stacked into one output frame
  int32_t lfr_n = 6;              // step between output frames, in input frames
  int32_t feature_dim = 560;      // width of one output frame, at least num_mels * lfr_m
  bool upscale_samples = true;    // scale samples to the 16-bit range before analysis
  bool apply_cmvn = false;        // add cmvn_shift, then multiply by cmvn_scale
  std::vector<float> cmvn_shift;  // feature_dim values
  std::vector<float> cmvn_scale;  // feature_dim values
};

class KaldiFbankFrontend {
 public:
  // Empty when the front end can be built; otherwise why not (sizes that would overflow the
  // frame, FFT or output buffers). Families check this at load and refuse the file.
  static std::string validate(const KaldiFbankConfig& config);

  // validate() as a load step ("<label>: KaldiFbankFrontend: <reason>"), then what a model
  // file's front end must be to be run on the engine's audio: a frame of at least
  // kMinFrameSamples and at most kMaxFftSize, the sizes as check_frontend_sizes takes them with
  // the frame's own FFT (16 kHz, a shift of a millisecond or more within the FFT), and a finite
  // CMVN. TRANSCRIBE_OK, or TRANSCRIBE_ERR_GGUF_LOAD after one error line prefixed "<label>: ".
  static transcribe_status check(const KaldiFbankConfig& config, const char* label);

  // Throws std::invalid_argument for a config that validate() refuses.
  explicit KaldiFbankFrontend(KaldiFbankConfig&& config);

  // Replaces `out` with T_lfr rows of feature_dim values and returns T_lfr; a null pointer or
  // fewer samples than one frame empties `out` and returns 0.
  int32_t compute(const float* samples, std::size_t n_samples, std::vector<float>& out) const;

  const KaldiFbankConfig& config() const { return config_; }
  int32_t fft_size() const { return fft_size_; }
  const std::vector<float>& mel_banks() const { return mel_banks_; }
  const std::vector<float>& hamming_window() const { return hamming_window_; }

 private:
  KaldiFbankConfig config_;
  int32_t fft_size_ = 0;
  std::vector<float> mel_banks_;       // num_mels x (fft_size/2+1)
  std::vector<float> hamming_window_;  // frame_length values
};

}  // namespace transcribe
